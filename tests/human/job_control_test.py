"""Job control as a person meets it in an interactive shell on a real
terminal (tmux; bash, and zsh too where shells differ: Ctrl-Z and `&`): a
pager after the run, Ctrl-C, Ctrl-Z with fg and bg, a question the engine
asks at /dev/tty, a run started with `&`, and a resize.
One table per concern; in every case `stty -a` is the same before and after,
no job is left in the shell, and nothing of the engine's process group is
left running.

The stand-in engine writes "<kestrel-agent pid> <its process group>" to a
file as it starts, so the test can look at both in the process table."""

import os
import shlex
import subprocess
import time
import unittest

from world import AGENT, SOURCE_DIR, World, process_table, require

GOAL = "a1b2c3d4-0002-4000-8000-000000000002"
HEADER = "⇢ claude (claude) …"
# The interactive shells the job-control cases run under.
SHELLS = ["bash --norc --noprofile -i", "zsh -f -i"]
ASK = "printf 'proceed? ' > /dev/tty\nread answer < /dev/tty\necho \"answer was $answer\"\n"


def proc_state(pid):
    """The state letter of a live process, or None when it is gone or a
    zombie."""
    states = [state for p, _, state in process_table() if p == pid]
    return states[0] if states and states[0] not in "ZX" else None


def group_states(pgid):
    """The state letters of the live members of process group `pgid`."""
    return [state for _, group, state in process_table() if group == pgid and state not in "ZX"]


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    value = None
    raise AssertionError(f"timed out waiting for {what}" + (f"; last: {value}" if value else ""))


class Shell:
    """An interactive bash in a tmux pane of the world's server."""

    def __init__(self, world, columns=100, rows=30, shell=SHELLS[0]):
        self.world = world
        self.ids_path = os.path.join(world.root, "ids")
        env = dict(world.env, TERM="xterm-256color", PS1="$ ", HISTFILE="/dev/null")
        env_args = " ".join(shlex.quote(f"{k}={v}") for k, v in env.items())
        world.link_agent()
        world.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows),
                   f"cd {shlex.quote(world.root)} && "
                   f"exec env -i {env_args} {shell}")
        self.tty = world.tmux("display-message", "-p", "#{pane_tty}").stdout.strip()
        self.wait_screen(lambda s: s and s[-1] == "$", "the first prompt")
        self.command("stty -a > stty.before; clear")
        self.wait_screen(lambda s: s == ["$"], "a clear screen")

    def keys(self, *keys):
        self.world.tmux("send-keys", *keys)

    def command(self, text):
        self.world.tmux("send-keys", "-l", text)
        self.keys("Enter")

    def wait_screen(self, until, what, timeout=30):
        try:
            return wait_for(lambda: until(s := self.world.screen()) and s, what, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; the screen: {self.world.screen()}") from None

    def ids(self):
        """kestrel-agent's pid and the engine's process group, once the
        engine has started."""
        def read():
            try:
                with open(self.ids_path) as f:
                    return [int(x) for x in f.read().split()]
            except (OSError, ValueError):
                return None
        return wait_for(read, "the engine to start")

    def history(self):
        """Every line the pane holds, its history included, wrapped lines
        joined, trailing blanks dropped."""
        text = self.world.tmux("capture-pane", "-p", "-J", "-S", "-").stdout
        lines = [line.rstrip() for line in text.split("\n")]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def modes(self):
        """`stty -a` of the pane's terminal, read from outside."""
        fd = os.open(self.tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return subprocess.run(["stty", "-a"], stdin=fd, capture_output=True,
                                  text=True, check=True).stdout
        finally:
            os.close(fd)

    def status(self):
        """The status of the last command, asked of the shell."""
        self.command("echo \"EXIT=$?\"; jobs")
        screen = self.wait_screen(lambda s: any(l.startswith("EXIT=") for l in s), "the status")
        at = max(i for i, l in enumerate(screen) if l.startswith("EXIT="))
        self.wait_screen(lambda s: s[-1] == "$", "the prompt after the status")
        return screen[at], [l for l in self.world.screen()[at + 1:] if l != "$"]

    def finish(self, test):
        """The shell's modes and jobs are as before the run; nothing of the
        engine's group is left."""
        after = os.path.join(self.world.root, "stty.after")
        self.command("stty -a > stty.after")
        wait_for(lambda: os.path.exists(after) and os.path.getsize(after) > 0, "stty -a")
        time.sleep(0.1)
        with open(os.path.join(self.world.root, "stty.before")) as f:
            before = f.read()
        with open(after) as f:
            test.assertEqual(f.read(), before, "terminal modes changed")
        _, group = self.ids()
        wait_for(lambda: group_states(group) == [], "the engine's group to end", timeout=5)


def engine(world, body, name="claude", setup=""):
    """A stand-in engine that runs `setup`, then leaves its ids for the
    test, then runs `body`."""
    ids = os.path.join(world.root, "ids")
    world.stub(name, f'{setup}echo "$PPID $(ps -o pgid= -p $$ | tr -d " ")" > "{ids}.tmp"\n'
                     f'mv "{ids}.tmp" "{ids}"\n{body}')


def run_command(suffix=""):
    return f"kestrel-agent run claude --timeout 20 q{suffix}"


class JobControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tmux")
        require("less")
        require("zsh")

    def test_a_pager_after_the_run_is_never_stopped_and_keeps_its_modes(self):
        for pager in ("less", "(sleep 1; less)"):
            with self.subTest(pager), World() as world:
                engine(world, "sleep 3\necho 'the answer'")
                shell = Shell(world)
                # Standard error aside: its lines would land among the
                # pager's as they do for any program in such a pipeline.
                shell.command(run_command(f" 2>stderr | {pager}"))
                agent, _ = shell.ids()
                # The pager's own modes, set while the run goes on (the
                # shell's line editor has given up its own by now).
                pager_modes = wait_for(lambda: "-icanon" in (m := shell.modes()).split() and m,
                                       "the pager to set its modes")
                self.assertIsNotNone(proc_state(agent))
                shell.wait_screen(lambda s: "the answer" in s, "the answer in the pager")
                wait_for(lambda: proc_state(agent) is None, "kestrel-agent to end")
                self.assertEqual(shell.modes(), pager_modes)
                self.assertFalse(any("Stopped" in l for l in world.screen()), world.screen())
                shell.keys("q")
                shell.wait_screen(lambda s: s and s[-1] == "$", "the prompt")
                self.assertEqual(shell.status(), ("EXIT=0", []))
                shell.finish(self)

    def test_ctrl_c_ends_an_engine_that_ignores_it(self):
        cases = [
            ("run", run_command()),
            ("work", f"kestrel-agent work {GOAL[:8]} --timeout 20"),
        ]
        for verb, command in cases:
            with self.subTest(verb), World() as world:
                world.ledger([(GOAL, os.path.join(world.root, "project"), "Add a flag")])
                engine(world, "(exec sleep 60) &\nwait\n", "claude" if verb == "run" else "kiln-agent",
                       setup="trap '' INT\n")
                shell = Shell(world)
                shell.command(command)
                agent, group = shell.ids()
                shell.wait_screen(lambda s: any("running ·" in l for l in s), "the counter")
                shell.keys("C-c")
                pressed = time.monotonic()
                wait_for(lambda: proc_state(agent) is None, "kestrel-agent to end", timeout=10)
                # The grace is 300 ms; the unfixed run went on to its 20 s
                # deadline. The margin is for a loaded machine.
                self.assertLess(time.monotonic() - pressed, 5.0)
                self.assertEqual(group_states(group), [])
                self.assertEqual(shell.status(), ("EXIT=130", []))
                shell.finish(self)

    def test_ctrl_z_suspends_the_whole_run(self):
        # name, engine body, keys between the suspend and the final fg
        # The answer waits for the test's word, not a time, so a slow
        # machine cannot end the run before the job is brought back.
        answers = "while [ ! -f go ]; do sleep 0.05; done\necho 'the answer'"
        cases = [
            ("then fg", answers, []),
            ("then bg, then fg", answers, ["bg"]),
            ("with the engine at the terminal, ignoring Ctrl-C",
             "trap '' INT\n" + ASK, ["C-c"]),
        ]
        for (name, body, between), login in ((c, s) for s in SHELLS for c in cases):
            with self.subTest(f"{login.split()[0]}: {name}"), World() as world:
                engine(world, body)
                shell = Shell(world, shell=login)
                shell.command(run_command())
                agent, group = shell.ids()
                asks = "proceed?" in body
                if asks:
                    shell.wait_screen(lambda s: "proceed?" in s, "the question")
                    shell.keys("C-c")  # ignored by the engine, which holds the terminal
                    time.sleep(0.5)
                    self.assertIsNotNone(proc_state(agent))
                else:
                    shell.wait_screen(lambda s: any("running ·" in l for l in s), "the counter")
                shell.keys("C-z")
                shell.wait_screen(lambda s: any("Stopped" in l or "suspended" in l for l in s)
                                  and s[-1] == "$", "a stopped job")
                self.assertEqual(proc_state(agent), "T")
                # All but the guard, which leads the group and goes on
                # waiting for kestrel-agent's end.
                wait_for(lambda: proc_state(group) == "S" and
                         group_states(group).count("T") == len(group_states(group)) - 1,
                         "the group to stop")
                if "bg" in between:
                    shell.command("bg")
                    wait_for(lambda: "T" not in group_states(group) and
                             proc_state(agent) not in ("T", None), "the run to go on")
                    self.assertFalse(any("running ·" in l for l in world.screen()))
                shell.command("fg")
                if asks:
                    wait_for(lambda: "T" not in group_states(group) + [proc_state(agent)],
                             "the job to go on")
                    shell.command("yes")
                    shell.wait_screen(lambda s: "answer was yes" in s, "the answer")
                else:
                    with open(os.path.join(world.root, "go"), "w"):
                        pass
                    shell.wait_screen(lambda s: "the answer" in s, "the answer")
                shell.wait_screen(lambda s: s[-1] == "$", "the prompt")
                self.assertEqual(shell.status(), ("EXIT=0", []))
                shell.finish(self)

    def test_the_engine_gets_the_terminal_when_it_needs_it(self):
        # name, engine body, what the person types, the lines left on screen
        cases = [
            ("a question", "sleep 1.5\n" + ASK, "yes",
             ["proceed? yes", "answer was yes"]),
            ("lines written to the terminal",
             "sleep 1.5\necho 'child says 1' > /dev/tty\nsleep 1.5\n"
             "echo 'child says 2' > /dev/tty\necho done", None,
             ["child says 1", "child says 2", "done"]),
        ]
        for name, body, typed, lines in cases:
            with self.subTest(name), World() as world:
                engine(world, body)
                shell = Shell(world)
                shell.command(run_command())
                shell.wait_screen(lambda s: any("running ·" in l for l in s), "the counter")
                first = lines[0].split(" ")[0]
                shell.wait_screen(lambda s: any(l.startswith(first) for l in s), "the engine")
                # What the engine put there stays and nothing is glued to it.
                seen = []
                until = time.monotonic() + 1.5
                while time.monotonic() < until:
                    seen.append(world.screen())
                    time.sleep(0.1)
                for screen in seen:
                    self.assertEqual(screen[1:3], [HEADER, lines[0].split(" yes")[0]], screen)
                if typed:
                    shell.command(typed)
                final = shell.wait_screen(lambda s: s[-1] == "$" and len(s) > 3, "the prompt")
                self.assertEqual(final[1], HEADER)
                self.assertEqual(final[2:2 + len(lines)], lines)
                self.assertRegex(final[2 + len(lines)], r"^⇠ claude · \d+ms$")
                self.assertFalse(any("running" in l for l in final), final)
                self.assertEqual(shell.status(), ("EXIT=0", []))
                shell.finish(self)

    def test_started_with_ampersand_then_fg(self):
        for login in SHELLS:
            with self.subTest(login.split()[0]), World() as world:
                engine(world, ASK)
                shell = Shell(world, shell=login)
                shell.command(run_command(" &"))
                agent, group = shell.ids()
                # The engine waits, stopped, for the terminal; the run waits too.
                wait_for(lambda: "T" in group_states(group), "the engine to stop for the terminal")
                time.sleep(0.5)
                self.assertNotIn(proc_state(agent), ("T", None))
                self.assertIn("T", group_states(group))
                shell.command("fg")
                wait_for(lambda: "T" not in group_states(group), "the engine to get the terminal")
                shell.command("yes")
                shell.wait_screen(lambda s: "answer was yes" in s and s[-1] == "$", "the answer")
                self.assertEqual(shell.status(), ("EXIT=0", []))
                shell.finish(self)

    def test_a_resize_leaves_no_stale_line(self):
        # The counter, "  running · 1s of 20s", shortened to "  running · 1s"
        # at 16 columns and dropped at 12.
        for width, counter in ((16, r"^  running · \d+s$"), (12, None)):
            with self.subTest(width), World() as world:
                engine(world, "sleep 4\necho 'the answer'")
                shell = Shell(world)
                shell.command(run_command())
                shell.wait_screen(lambda s: len(s) == 3 and s[2].startswith("  running · "),
                                  "the counter")
                world.tmux("resize-window", "-x", str(width))
                time.sleep(0.5)
                # With the history: a narrower pane pushes rewrapped lines
                # out of sight.
                screen = shell.history()
                if counter:
                    self.assertEqual(len(screen), 3, screen)
                    self.assertRegex(screen[2], counter)
                else:
                    self.assertEqual(len(screen), 2, screen)
                world.tmux("resize-window", "-x", "100")
                shell.wait_screen(lambda s: s[-1] == "$" and "the answer" in s, "the answer")
                final = shell.history()
                self.assertEqual(final[1:], [HEADER, "the answer", final[3], "$"], final)
                self.assertFalse(any("running" in l for l in final), final)
                self.assertEqual(shell.status(), ("EXIT=0", []))
                shell.finish(self)


if __name__ == "__main__":
    unittest.main()
