"""The bash, zsh and fish completions, each in its real shell, on one table
of command lines: verbs, options, option values per verb, names asked of
`kestrel-agent list --json` (a lane added to the registry file of a
sandbox HOME), directories, and silence when the program fails."""

import os
import pty
import re
import select
import shlex
import subprocess
import time
import unittest

from world import SOURCE_DIR, World, require

SCRIPTS = os.path.join(SOURCE_DIR, "dist", "completion")
REGISTRY = ('{"lanes": [{"name": "my-lane", "model": "", "route": "anthropic",'
            ' "harness": "claude-code"}]}')

# command line (completion happens at its end), the candidates expected.
CASES = [
    ("kestrel-agent ", {"run", "work", "list", "engines"}),
    ("kestrel-agent wo", {"work"}),
    ("kestrel-agent --vers", {"--version"}),
    ("kestrel-agent run --ti", {"--timeout"}),
    ("kestrel-agent work 859FDFBC --appr", {"--approvals"}),
    ("kestrel-agent list --j", {"--json"}),
    ("kestrel-agent run --tools ", {"none", "ro", "rw", "yolo"}),
    ("kestrel-agent work 859FDFBC --tools ", {"none", "ro", "rw"}),
    ("kestrel-agent work 859FDFBC --approvals ", {"park", "reject"}),
    ("kestrel-agent work 859FDFBC --decision ", {"approve", "deny"}),
    ("kestrel-agent run --lane my", {"my-lane"}),
    ("kestrel-agent work 859FDFBC --lane my", {"my-lane"}),
    ("kestrel-agent run --engine kil", {"kiln-agent"}),
    ("kestrel-agent run --tools ro gem", {"gemini"}),
    ("kestrel-agent run --cwd proj", {"projects"}),
]

# Completed while `kestrel-agent` fails: nothing offered, nothing printed.
FAILING = ["kestrel-agent run --lane ", "kestrel-agent run --engine ", "kestrel-agent run "]

ZSH_SETUP = r"""
PS1='' PROMPT='' RPROMPT='' PROMPT_EOL_MARK=''
fpath=(%(dir)s $fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-grouped false
# comppostfuncs is emptied after each completion: the TAB widget arms it.
_capture_tab() { comppostfuncs=(_capture_done); zle complete-word }
zle -N _capture_tab
bindkey '^I' _capture_tab
# Every candidate that survives matching is printed as a HIT line.
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"
    return
  fi
  local -a __hits
  builtin compadd -A __hits "$@"
  local h
  for h in $__hits; do print -r -- "HIT:$h"; done
  builtin compadd "$@"
}
# Then neither insert nor list anything, so the line can be cleared and the
# next one completed in the same shell.
_capture_done() {
  compstate[insert]='' compstate[list]=''
  print -r -- "DONE""COMPLETING"
}
print -r -- "READY""TO""COMPLETE"
"""


def shell_words(line):
    """The words bash hands a completion function: the line split as the
    shell would, with an empty word to complete after a trailing space."""
    words = shlex.split(line)
    if line.endswith(" "):
        words.append("")
    return words


class Shells:
    """Runs one completion in each shell and returns (candidates, other
    output), where other output is anything else the shell printed."""

    def __init__(self, world):
        self.world = world
        self.zsh_fd = self.zsh_pid = None

    def env(self):
        return dict(self.world.env, TERM="dumb")

    def bash(self, line):
        words = shell_words(line)
        script = (f"source {shlex.quote(os.path.join(SCRIPTS, 'kestrel-agent.bash'))}\n"
                  f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
                  f"COMP_CWORD={len(words) - 1}\n"
                  f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}\n"
                  "_kestrel_agent\n"
                  "printf 'HIT:%s\\n' \"${COMPREPLY[@]}\"\n")
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], env=self.env(),
                           cwd=self.world.root, capture_output=True, text=True, timeout=60)
        return self._split(r.stdout + r.stderr)

    def fish(self, line):
        script = (f"source {shlex.quote(os.path.join(SCRIPTS, 'kestrel-agent.fish'))}\n"
                  f"complete -C {shlex.quote(line)}\n")
        r = subprocess.run(["fish", "--no-config", "-c", script], env=self.env(),
                           cwd=self.world.root, capture_output=True, text=True, timeout=60)
        hits = {l.split("\t")[0] for l in r.stdout.splitlines() if l}
        return {h.rstrip("/") for h in hits}, r.stderr.strip()

    def zsh(self, line):
        if self.zsh_fd is None:
            setup = self.world.write("zsh-setup.zsh", ZSH_SETUP % {"dir": shlex.quote(SCRIPTS)})
            pid, fd = pty.fork()
            if pid == 0:
                os.chdir(self.world.root)
                os.execve(require("zsh"), ["zsh", "-f", "-i"], self.env())
            self.zsh_pid, self.zsh_fd = pid, fd
            os.write(fd, f"source {shlex.quote(setup)}\n".encode())
            self._read_until(fd, b"READYTOCOMPLETE")
        os.write(self.zsh_fd, line.encode() + b"\t")
        out = self._read_until(self.zsh_fd, b"DONECOMPLETING").decode(errors="replace")
        os.write(self.zsh_fd, b"\x15")  # kill-whole-line, ready for the next
        # Keep the candidates; drop what zsh draws on its own (the echoed
        # line, control sequences, the bell of an empty completion).
        hits = {h.rstrip("/") for h in re.findall(r"HIT:(\S+)", out)}
        out = re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]|[\r\x07]|HIT:\S+|DONECOMPLETING", "", out)
        return hits, out.replace(line, "").strip()

    def close(self):
        if self.zsh_fd is not None:
            os.close(self.zsh_fd)
            os.waitpid(self.zsh_pid, 0)
            self.zsh_fd = None

    @staticmethod
    def _read_until(fd, marker, timeout=60):
        data = b""
        deadline = time.monotonic() + timeout
        while marker not in data:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError(f"zsh never printed {marker!r}: {data!r}")
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            data += chunk
        return data

    @staticmethod
    def _split(text):
        hits, rest = set(), []
        for l in text.splitlines():
            if l.startswith("HIT:"):
                if l[4:]:
                    hits.add(l[4:].rstrip("/"))
            elif l.strip():
                rest.append(l)
        return hits, "\n".join(rest)


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for shell in ("bash", "zsh", "fish"):
            require(shell)

    def world(self):
        world = World()
        self.addCleanup(world.close)
        world.link_agent()
        world.write("home/.kestrel/config/registry.json", REGISTRY)
        os.makedirs(os.path.join(world.root, "projects", "x"))
        world.write("profile.txt", "a file, never offered for --cwd\n")
        return world

    def test_table_in_every_shell(self):
        shells = Shells(self.world())
        self.addCleanup(shells.close)
        for shell in ("bash", "zsh", "fish"):
            for line, expected in CASES:
                with self.subTest(shell=shell, line=line):
                    hits, other = getattr(shells, shell)(line)
                    self.assertEqual(hits, expected)
                    self.assertEqual(other, "")

    def test_failing_program_completes_nothing_silently(self):
        world = self.world()
        os.remove(os.path.join(world.bin, "kestrel-agent"))
        world.stub("kestrel-agent", "echo '{\"lane\":\"from-a-failure\"}'\n"
                                    "echo 'kestrel-agent: broken' >&2\nexit 2")
        shells = Shells(world)
        self.addCleanup(shells.close)
        for shell in ("bash", "zsh", "fish"):
            for line in FAILING:
                with self.subTest(shell=shell, line=line):
                    self.assertEqual(getattr(shells, shell)(line), (set(), ""))


if __name__ == "__main__":
    unittest.main()
