"""A private world for the tests of what a person meets: a temporary HOME,
a bin directory first on PATH for stand-in programs, the built binary, and
a tmux server of its own for running it on a real terminal.

The paths of the build come from the environment ctest sets:
KESTREL_AGENT_BIN (the binary), KESTREL_SOURCE_DIR, KESTREL_BUILD_DIR.
"""

import os
import re
import shlex
import shutil
import sqlite3
import subprocess
import tempfile
import time

AGENT = os.environ.get("KESTREL_AGENT_BIN", "")
SOURCE_DIR = os.environ.get("KESTREL_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("KESTREL_BUILD_DIR", "")


def require(program):
    """The path of a program the test cannot do without (scripts/deps.sh
    installs every one of them); a missing one fails the test loudly."""
    path = shutil.which(program)
    if path is None:
        raise AssertionError(f"`{program}` is not installed — run scripts/deps.sh")
    return path


def process_table():
    """Every process as (pid, process group, state letter), read with
    `ps -A -o pid=,pgid=,stat=`, the same on Linux, macOS and the BSDs."""
    out = subprocess.run(["ps", "-A", "-o", "pid=,pgid=,stat="], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    rows = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            rows.append((int(fields[0]), int(fields[1]), fields[2][0]))
    return rows


def utf8_locale():
    """A UTF-8 locale this system has: C.UTF-8 where it exists (glibc,
    macOS 15), else en_US.UTF-8 (older macOS, the BSDs)."""
    import locale
    saved = locale.setlocale(locale.LC_CTYPE)
    try:
        for name in ("C.UTF-8", "en_US.UTF-8"):
            try:
                locale.setlocale(locale.LC_CTYPE, name)
                return name
            except locale.Error:
                continue
        return "C.UTF-8"
    finally:
        locale.setlocale(locale.LC_CTYPE, saved)


def tool_dirs(programs):
    """The directories of `programs` as found on this PATH, where they are
    not /usr/bin or /bin: FreeBSD keeps its packages in /usr/local/bin,
    Homebrew in its own prefix."""
    dirs = []
    for program in programs:
        path = shutil.which(program)
        d = os.path.dirname(path) if path else None
        if d and d not in ("/usr/bin", "/bin") and d not in dirs:
            dirs.append(d)
    return dirs


class World:
    def __init__(self):
        # By its real path: on macOS the temporary directory leads through
        # a symlink, and the binary and its children see resolved paths.
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kestrel-human-"))
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        self.env = {
            "HOME": self.home,
            # The shells ahead of the system's (Homebrew's bash must win
            # over the bash 3.2 in macOS's /bin), python3 after them.
            "PATH": ":".join([self.bin, *tool_dirs(("bash", "zsh", "fish", "tmux")),
                              "/usr/bin", "/bin", *tool_dirs(("python3",))]),
            "LANG": utf8_locale(),
            "KESTREL_NODE": "test-node",
        }
        self._tmux_socket = os.path.join(self.root, "tmux.sock")

    def close(self):
        subprocess.run(["tmux", "-S", self._tmux_socket, "kill-server"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Files and programs.
    def write(self, path, text, mode=0o644):
        path = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def stub(self, name, body):
        """bin/<name>: a POSIX sh program running `body`."""
        return self.write(os.path.join("bin", name), "#!/bin/sh\n" + body + "\n", 0o755)

    def link_agent(self):
        """bin/kestrel-agent: the built binary, found on PATH by name as a
        shell's completion finds it."""
        os.symlink(AGENT, os.path.join(self.bin, "kestrel-agent"))

    def ledger(self, goals):
        """A ledger in the fleet home with the given goals, each a
        (id, project directory, text) triple."""
        fleet = os.path.join(self.home, ".kestrel")
        os.makedirs(fleet, exist_ok=True)
        db = sqlite3.connect(os.path.join(fleet, "ledger.db"))
        with open(os.path.join(SOURCE_DIR, "examples", "ledger-schema.sql")) as f:
            db.executescript(f.read())
        now = time.time()
        for goal_id, project, text in goals:
            os.makedirs(project, exist_ok=True)
            db.execute("INSERT INTO project_goals (id, project_key, text, origin_host,"
                       " created_at, updated_at) VALUES (?, ?, ?, 'laptop', ?, ?)",
                       (goal_id, project, text, now, now))
        db.commit()
        db.close()

    # Running.
    def run(self, args, env=None):
        """The binary with standard output and error on pipes."""
        return subprocess.run([AGENT] + args, env=dict(self.env, **(env or {})),
                              cwd=self.root, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self._tmux_socket, "-f", "/dev/null"]
                              + list(args), capture_output=True, text=True, timeout=60)

    def start_on_terminal(self, args, env=None, columns=100, rows=30, background=False):
        """Starts the binary in a fresh tmux terminal, both output streams on
        it; when it ends the pane shows "EXIT=<status>" and waits. With
        `background` it runs as a background job of a job-control shell."""
        env = dict(self.env, TERM="xterm-256color") | (env or {})
        command = " ".join(shlex.quote(a) for a in [AGENT] + args) + " </dev/null"
        if background:
            command = f"set -m; {command} & wait $!"
        script = f"cd {shlex.quote(self.root)}; {command}; echo EXIT=$?; sleep 600"
        env_args = " ".join(shlex.quote(f"{k}={v}") for k, v in env.items())
        self.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows),
                  f"env -i {env_args} sh -c {shlex.quote(script)}")

    def screen(self):
        """The terminal's visible lines, wrapped lines joined, trailing
        blanks dropped."""
        text = self.tmux("capture-pane", "-p", "-J").stdout
        lines = [line.rstrip() for line in text.split("\n")]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def watch_screen(self, until, timeout=120):
        """Screens seen every 0.1 s until `until(screen)` holds."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen()
            seen.append(lines)
            if until(lines):
                return seen
            time.sleep(0.1)
        raise AssertionError(f"terminal never reached the expected state; last screen: {seen[-1:]}")


def pattern(text, bin_dir=""):
    """A regular expression matching `text` exactly, where "{ms}" stands for
    any whole number of milliseconds, "{any}" for any text on one line and
    "{bin}" for `bin_dir` (where programs of the world are found)."""
    parts = re.split(r"(\{ms\}|\{any\}|\{bin\})", text)
    fill = {"{ms}": r"\d+", "{any}": r".*", "{bin}": re.escape(bin_dir)}
    return "".join(fill.get(p, re.escape(p)) for p in parts)
