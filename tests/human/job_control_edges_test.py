"""Job control where the shell, a pipeline or the engine itself moves the
terminal behind kestrel-agent's back, and the run's end when it is
disturbed: the terminal's own answer about who holds it, engines that take
it unasked, the guard after Ctrl-Z, a child that ends just before the
deadline, interrupts during the final clean-up, an answer that cannot be
written, and the guard's SIGKILL.

On a terminal (tmux, bash and zsh), every case checks `stty -a` and the
shell's foreground group before and after, and that nothing of the
engine's process group is left."""

import os
import signal
import subprocess
import time
import unittest

from job_control_test import (ASK, GOAL, SHELLS, Shell, engine, group_states,
                              proc_state, run_command, wait_for)
from world import AGENT, World, process_table, require


def foreground_group(shell_pid):
    """The foreground process group of the terminal `shell_pid` runs on."""
    out = subprocess.run(["ps", "-o", "tpgid=", "-p", str(shell_pid)],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip())


class TerminalShell(Shell):
    """A Shell that also knows its own pid, to compare the terminal's
    foreground group with the shell's before and after a run."""

    def __init__(self, world, **kwargs):
        super().__init__(world, **kwargs)
        self.pid = int(world.tmux("display-message", "-p", "#{pane_pid}").stdout.strip())
        assert foreground_group(self.pid) == self.pid

    def wait_stopped_job(self):
        self.wait_screen(lambda s: any("Stopped" in l or "suspended" in l for l in s)
                         and s[-1] == "$", "a stopped job", timeout=10)

    def finish(self, test):
        test.assertEqual(foreground_group(self.pid), self.pid, "the shell lost the foreground")
        super().finish(test)


def touch(world, name):
    with open(os.path.join(world.root, name), "w"):
        pass


def read(world, name):
    """The text of a file of the world, or None while there is none."""
    try:
        with open(os.path.join(world.root, name)) as f:
            return f.read()
    except OSError:
        return None


def kill_group(test, group):
    """Ends what a failed case left of `group` once the case is over."""
    def end():
        if not group_states(group):
            return  # gone, as it should be: its id may be someone else's soon
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    test.addCleanup(end)


def leftover_ignoring_sigterm(termed):
    """An engine body that answers and exits, leaving a helper in its group
    that shrugs off SIGTERM and touches `termed` at each; the answer comes
    only once the helper's trap is set."""
    return (f"(trap 'touch {termed}' TERM; touch {termed}.ready; while :; do sleep 0.05; done) "
            f">/dev/null 2>&1 &\nwhile [ ! -f {termed}.ready ]; do sleep 0.01; done\n"
            "echo 'the answer'\n")


def python_engine(world, mode, name="claude"):
    """A stand-in engine in Python that puts the terminal in no-echo,
    non-canonical mode and leaves its ids; `mode` "take" ignores SIGTTOU and
    makes its group the foreground itself (as job-control-aware wrappers
    do), "ask" sets the modes from the background and so stops for the
    terminal. Once the file "go" appears it writes `stty -a` as it sees the
    terminal to "engine.stty", prints the answer and exits, leaving its
    modes and, for "take", the foreground where they are."""
    root = world.root
    world.write(os.path.join("bin", name), f"""#!/usr/bin/env python3
import os, signal, subprocess, termios, time
root = {root!r}
signal.signal(signal.SIGINT, signal.SIG_DFL)
tty = os.open("/dev/tty", os.O_RDWR)
if {mode!r} == "take":
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(tty, os.getpgrp())
modes = termios.tcgetattr(tty)
modes[3] &= ~(termios.ICANON | termios.ECHO)
termios.tcsetattr(tty, termios.TCSANOW, modes)
with open(os.path.join(root, "ids.tmp"), "w") as f:
    f.write(f"{{os.getppid()}} {{os.getpgrp()}}")
os.rename(os.path.join(root, "ids.tmp"), os.path.join(root, "ids"))
while not os.path.exists(os.path.join(root, "go")):
    time.sleep(0.05)
seen = subprocess.run(["stty", "-a"], stdin=tty, capture_output=True, text=True).stdout
with open(os.path.join(root, "engine.stty"), "w") as f:
    f.write(seen)
print("the answer")
""", 0o755)


class TheTerminalIsAsked(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tmux")
        require("zsh")

    def test_a_run_last_in_a_pipeline_lends_the_terminal(self):
        # `echo | kestrel-agent run …`: the shell's job is led by `echo`, so
        # kestrel-agent is a member of the foreground group but not its
        # leader. The engine's question on /dev/tty is still answered.
        for login in SHELLS:
            with self.subTest(login.split()[0]), World() as world:
                engine(world, ASK)
                shell = TerminalShell(world, shell=login)
                shell.command("echo | " + run_command())
                agent, _ = shell.ids()
                job = [group for pid, group, _ in process_table() if pid == agent]
                self.assertNotEqual(job, [agent], "kestrel-agent leads its job: no pipeline")
                shell.wait_screen(lambda s: any("proceed?" in l for l in s), "the question")
                shell.command("yes")
                shell.wait_screen(lambda s: any("answer was yes" in l for l in s)
                                  and s[-1] == "$", "the answer", timeout=10)
                self.assertEqual(shell.status(), ("EXIT=0", []))
                shell.finish(self)

    def test_a_foreground_moved_by_the_shell(self):
        # The engine holds the terminal (it asked a first question); then
        # our job is stopped from outside (kill -STOP of kestrel-agent), and
        # the shell takes the foreground back. Continued with fg, the engine's next
        # question is answered; continued with bg, the run ends in the
        # background and leaves the shell its foreground and modes.
        # shell, then
        cases = [(SHELLS[0], "fg"), (SHELLS[1], "fg"), (SHELLS[0], "bg")]
        for login, then in cases:
            with self.subTest(f"{login.split()[0]}: {then}"), World() as world:
                second = (ASK if then == "fg" else "echo 'the answer'\n")
                engine(world, "printf 'first? ' > /dev/tty\nread first < /dev/tty\n"
                              "touch held\nwhile [ ! -f go ]; do sleep 0.05; done\n" + second)
                shell = TerminalShell(world, shell=login)
                shell.command(run_command())
                agent, group = shell.ids()
                shell.wait_screen(lambda s: any("first?" in l for l in s), "the first question")
                shell.command("one")
                wait_for(lambda: os.path.exists(os.path.join(world.root, "held")),
                         "the first answer")
                os.kill(agent, signal.SIGSTOP)
                shell.wait_stopped_job()
                self.assertEqual(foreground_group(shell.pid), shell.pid)
                touch(world, "go")
                if then == "fg":
                    # The engine stops for the terminal while the shell has it.
                    wait_for(lambda: "T" in group_states(group), "the engine to stop")
                    shell.command("fg")
                    shell.wait_screen(lambda s: any("proceed?" in l for l in s), "the question")
                    shell.command("yes")
                    shell.wait_screen(lambda s: any("answer was yes" in l for l in s)
                                      and s[-1] == "$", "the answer", timeout=10)
                    self.assertEqual(shell.status(), ("EXIT=0", []))
                else:
                    shell.command("bg")
                    wait_for(lambda: proc_state(agent) is None, "the run to end", timeout=10)
                    self.assertEqual(foreground_group(shell.pid), shell.pid)
                    shell.wait_screen(lambda s: any(l.endswith("the answer") for l in s),
                                      "the answer")
                    shell.command("wait")
                    shell.wait_screen(lambda s: s[-1] == "$", "the prompt")
                shell.finish(self)

    def test_a_run_started_with_sigttin_ignored_still_lends_the_terminal(self):
        # Ignored for kestrel-agent, SIGTTIN must be at its default in the
        # engine: its read at the terminal stops it and it is handed the
        # terminal, instead of failing with EIO.
        with World() as world:
            # A read first: a write would stop it for the terminal anyway.
            engine(world, "read answer < /dev/tty\necho \"answer was $answer\"\n")
            world.write(os.path.join("bin", "ttin-ignored"), """#!/usr/bin/env python3
import os, signal, sys
signal.signal(signal.SIGTTIN, signal.SIG_IGN)
os.execvp(sys.argv[1], sys.argv[1:])
""", 0o755)
            shell = TerminalShell(world)
            shell.command("ttin-ignored " + run_command())
            _, group = shell.ids()
            wait_for(lambda: foreground_group(shell.pid) == group, "the engine to get the terminal",
                     timeout=10)
            shell.command("yes")
            shell.wait_screen(lambda s: any("answer was yes" in l for l in s)
                              and s[-1] == "$", "the answer", timeout=10)
            self.assertEqual(shell.status(), ("EXIT=0", []))
            shell.finish(self)


class StubbornEngines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tmux")

    def test_an_engine_with_the_terminal_keeps_its_modes_across_ctrl_z(self):
        # name, how the engine gets the terminal, keys, the run's status
        cases = [
            ("asked for, Ctrl-Z, fg", "ask", "C-z", "EXIT=0"),
            ("taken, exits", "take", None, "EXIT=0"),
            ("taken, Ctrl-Z, fg", "take", "C-z", "EXIT=0"),
            ("taken, Ctrl-C", "take", "C-c", "EXIT=130"),
        ]
        for name, mode, key, status in cases:
            with self.subTest(name), World() as world:
                python_engine(world, mode)
                shell = TerminalShell(world)
                shell.command(run_command())
                agent, group = shell.ids()
                self.assertIn("-echo", shell.modes().split())
                if key == "C-z":
                    shell.keys("C-z")
                    shell.wait_stopped_job()
                    wait_for(lambda: "T" in group_states(group), "the group to stop")
                    self.assertEqual(foreground_group(shell.pid), shell.pid)
                    shell.command("fg")
                    wait_for(lambda: foreground_group(shell.pid) == group,
                             "the engine to have the terminal again")
                elif key:
                    shell.keys(key)
                if key != "C-c":
                    touch(world, "go")
                    seen = wait_for(lambda: read(world, "engine.stty"), "the engine's view of the modes")
                    self.assertIn("-echo", seen.split())
                    self.assertIn("-icanon", seen.split())
                    # The answer starts its line; a status line the engine's
                    # own terminal use cut short may trail it.
                    shell.wait_screen(lambda s: any(l.startswith("the answer") for l in s)
                                      and s[-1] == "$", "the answer")
                else:
                    wait_for(lambda: proc_state(agent) is None, "the run to end", timeout=10)
                    shell.wait_screen(lambda s: s and s[-1] == "$", "the prompt")
                self.assertEqual(shell.status(), (status, []))
                shell.finish(self)


class TheFinishing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tmux")

    def test_a_ctrl_z_during_the_clean_up_stops_the_job_after_it(self):
        # The engine has answered; its leftover shrugs off the clean-up's
        # SIGTERM (and notes it), and Ctrl-Z comes during the grace: the
        # job stops once the group is gone, and fg shows the answer.
        for login in SHELLS:
            with self.subTest(login.split()[0]), World() as world:
                termed = os.path.join(world.root, "termed")
                engine(world, leftover_ignoring_sigterm(termed))
                shell = TerminalShell(world, shell=login)
                shell.command(run_command())
                agent, group = shell.ids()
                wait_for(lambda: os.path.exists(termed), "the leftover's SIGTERM")
                shell.keys("C-z")
                shell.wait_stopped_job()
                self.assertEqual(group_states(group), [])
                self.assertEqual(proc_state(agent), "T")
                shell.command("fg")
                shell.wait_screen(lambda s: "the answer" in s and s[-1] == "$", "the answer")
                self.assertEqual(shell.status(), ("EXIT=0", []))
                shell.finish(self)


class TheGuard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tmux")

    def test_ctrl_z_then_sigkill_under_a_subreaper_leaves_no_group(self):
        # A subreaper in our session, in another group than the engine's,
        # keeps the engine's group from being orphaned when kestrel-agent
        # dies: only the guard can end it then, and only if it runs.
        # A subreaper is Linux's prctl(PR_SET_CHILD_SUBREAPER); FreeBSD's
        # procctl and macOS have no such call this script could make.
        import ctypes
        if not hasattr(ctypes.CDLL(None), "prctl"):
            self.skipTest("this system has no prctl(PR_SET_CHILD_SUBREAPER)")
        with World() as world:
            world.write(os.path.join("bin", "subreaper"), """#!/usr/bin/env python3
import ctypes, subprocess, sys
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
subprocess.call(sys.argv[1:])
""", 0o755)
            engine(world, "sleep 30 &\nwait\n")
            shell = TerminalShell(world)
            shell.command("subreaper " + run_command())
            agent, group = shell.ids()
            shell.wait_screen(lambda s: any("running ·" in l for l in s), "the counter")
            shell.keys("C-z")
            # The subreaper stops at once, so the shell's prompt may come
            # before kestrel-agent's erasing of its line.
            shell.wait_screen(lambda s: any("Stopped" in l for l in s), "a stopped job")
            wait_for(lambda: proc_state(agent) == "T", "kestrel-agent to stop")
            os.kill(agent, signal.SIGKILL)
            wait_for(lambda: group_states(group) == [], "the engine's group to end", timeout=5)
            shell.command("fg")
            shell.wait_screen(lambda s: s and s[-1] == "$", "the prompt")
            self.assertEqual(shell.status()[1], [])
            shell.finish(self)

    def test_a_killed_run_takes_an_engine_that_ignores_sigterm_with_it(self):
        # The guard's signal must be SIGKILL: the engine and its helper shrug
        # off SIGTERM.
        cases = [
            ("run", ["run", "claude", "--timeout", "60", "q"], "claude"),
            ("work", ["work", GOAL[:8], "--timeout", "60"], "kiln-agent"),
        ]
        for verb, args, name in cases:
            with self.subTest(verb), World() as world:
                world.ledger([(GOAL, os.path.join(world.root, "project"), "Add a flag")])
                engine(world, "(trap '' TERM; exec sleep 60) &\nwait\n", name,
                       setup="trap '' TERM\n")
                run = start(world, args)
                agent, group = Shell.ids(Ids(world))
                kill_group(self, group)
                wait_for(lambda: len(group_states(group)) == 3, "the engine's helper")
                os.kill(agent, signal.SIGKILL)
                run.communicate(timeout=30)
                wait_for(lambda: group_states(group) == [], "the engine's group to end", timeout=5)


class Ids:
    """Enough of a Shell for Shell.ids() on a world without a terminal."""

    def __init__(self, world):
        self.ids_path = os.path.join(world.root, "ids")


def start(world, args, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL):
    """The binary, started without a terminal."""
    return subprocess.Popen([AGENT] + args, env=world.env, cwd=world.root, stdin=stdin,
                            stdout=stdout, stderr=subprocess.PIPE)


class TheRunsEnd(unittest.TestCase):
    def test_an_exit_just_before_the_deadline_is_no_timeout(self):
        # The child ends about 200 ms before its 1 s deadline while a
        # helper it left holds its output pipe: the pipe grace (300 ms)
        # ends after the deadline, and the answer must still count.
        with World() as world:
            engine(world, "sleep 5 &\nsleep 0.75\necho 'the answer'\n")
            result = world.run(["run", "claude", "--timeout", "1", "--json", "q"])
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertIn(b'"output":"the answer"', result.stdout)
            self.assertIn(b'"timed_out":false', result.stdout)

    def test_an_interrupt_during_the_clean_up_waits_for_the_group(self):
        # The run has ended; its leftover shrugs off the SIGTERM of the
        # clean-up (and notes it), and SIGINT comes during the grace.
        with World() as world:
            termed = os.path.join(world.root, "termed")
            engine(world, leftover_ignoring_sigterm(termed))
            run = start(world, ["run", "claude", "--timeout", "20", "q"])
            agent, group = Shell.ids(Ids(world))
            kill_group(self, group)
            wait_for(lambda: os.path.exists(termed), "the leftover's SIGTERM", timeout=20)
            os.kill(agent, signal.SIGINT)
            run.communicate(timeout=30)
            self.assertEqual(run.returncode, -signal.SIGINT)
            # Gone by the time kestrel-agent ended, not later.
            self.assertEqual(group_states(group), [])

    def test_an_answer_that_cannot_be_written_is_no_success(self):
        message = b"kestrel-agent: cannot write the answer: No space left on device (os error 28)\n"
        # name, arguments, the engine's answer
        cases = [
            ("run", ["run", "claude", "q"], "claude", "echo 'the answer'"),
            ("run --json", ["run", "claude", "--json", "q"], "claude", "echo 'the answer'"),
            ("work", ["work", GOAL[:8]], "kiln-agent", "echo '{\"ok\":true,\"text\":\"done\"}'"),
            ("work --json", ["work", GOAL[:8], "--json"], "kiln-agent",
             "echo '{\"ok\":true,\"text\":\"done\"}'"),
            ("list --json", ["list", "--json"], "claude", "true"),
        ]
        for name, args, program, body in cases:
            with self.subTest(name), World() as world:
                world.ledger([(GOAL, os.path.join(world.root, "project"), "Add a flag")])
                world.stub(program, body)
                with open("/dev/full", "w") as full:
                    run = start(world, args, stdout=full)
                    _, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 1, err)
                self.assertTrue(err.endswith(message), err)
        with self.subTest("a closed pipe"), World() as world:
            world.stub("claude", "echo 'the answer'")
            read_end, write_end = os.pipe()
            os.close(read_end)
            run = start(world, ["run", "claude", "q"], stdout=write_end)
            os.close(write_end)
            _, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 0, err)
            self.assertNotIn(b"cannot write", err)


if __name__ == "__main__":
    unittest.main()
