"""The bash, zsh and fish completions, each in its real shell, on one table
of command lines: verbs, options, option values per verb, names asked of
`kestrel-agent list --json` (a lane added to the registry file of a
sandbox HOME), directories, and silence when the program fails. Then a
hostile registry, whose lane names are shell syntax: each is offered as
its literal text and inserted so that the shell reads it back unchanged,
with nothing run, expanded, split or globbed on the way."""

import json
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
    ("kestrel-agent ", {"run", "work", "list", "engines", "help"}),
    ("kestrel-agent help ", {"run", "work", "list"}),
    ("kestrel-agent run -- --ti", set()),
    ("kestrel-agent run --tools=r", {"ro", "rw"}),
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

# Lane names that are shell syntax; files appearing in the shell's working
# directory show that a Tab ran one of them.
HOSTILE = ["$(touch X)", "`touch Y`", "$HOME", "~root", "{a,b}", "$((6*7))", "two words",
           "it's", "*", "g?b", "a:b", 'q"uote', "back\\slash"]
# A name no command line carries safely: never offered.
UNSAFE = ["new\nline", "tab\there", "del\x7fname", "c1\x85name", "esc\x1b[2Jname"]
BUILT_IN = {"glm", "gemini", "claude", "zai", "local", "kiln-agent"}

# What is typed after `kestrel-agent run --lane ` (shell text, one name
# matching it), the name the completed line must read back as.
INSERTIONS = [
    (r"\$\(t", "$(touch X)"),
    (r"\`", "`touch Y`"),
    (r"\$H", "$HOME"),
    (r"\~", "~root"),
    (r"\{", "{a,b}"),
    (r"\$\(\(", "$((6*7))"),
    ("tw", "two words"),
    ("it", "it's"),
    (r"\*", "*"),
    (r"g\?b", "g?b"),  # fish reads an escaped "?" in a prefix as a wildcard still
    ("a", "a:b"),
    (r"q\"", 'q"uote'),
    ("b", "back\\slash"),
    ("'it", "it's"),
    ("'$(t", "$(touch X)"),
    ('"two', "two words"),
    ('"q\\"', 'q"uote'),
    ('"b', "back\\slash"),
    ('"\\$(t', "$(touch X)"),
    ("'q\"", 'q"uote'),
    ("'b", "back\\slash"),
]

# Inside double quotes a backquote starts a command in bash and zsh, typed
# there as \` (and inserted so); fish has no backquote syntax at all.
QUOTED_BACKQUOTE = {"bash": ('"\\`t', "`touch Y`"), "zsh": ('"\\`t', "`touch Y`"),
                    "fish": ('"`t', "`touch Y`")}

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
        hits, other = self._split(r.stdout + r.stderr)
        # COMPREPLY holds names as shell text (quoted for the command line).
        return {"".join(shlex.split(h)) for h in hits}, other

    def fish(self, line):
        script = (f"source {shlex.quote(os.path.join(SCRIPTS, 'kestrel-agent.fish'))}\n"
                  f"complete -C {shlex.quote(line)}\n")
        r = subprocess.run(["fish", "--no-config", "-c", script], env=self.env(),
                           cwd=self.world.root, capture_output=True, text=True, timeout=60)
        hits = {l.split("\t")[0] for l in r.stdout.splitlines() if l}
        return {h.rstrip("/") for h in hits}, r.stderr.strip()

    def zsh(self, line):
        """Candidates as compadd holds them: shell text, quoted for the
        command line, read back here as words."""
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
        hits = {"".join(shlex.split(h.rstrip("/"))) for h in re.findall(r"HIT:([^\r\n]+)", out)}
        out = re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]|HIT:[^\r\n]*|[\r\x07]|DONECOMPLETING", "", out)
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



# Interactive shells on a pseudo-terminal, for what a Tab inserts: the line
# is typed, Tab completes it in place, then Ctrl-X Ctrl-L has the shell
# itself read the line back as words (eval, so an unquoted name would run
# or expand right there) and print them; the line is then cleared.
INTERACTIVE = {
    "bash": (["bash", "--norc", "--noprofile", "-i"], r"""
PS1='' PS2=''
bind 'set bell-style none'
source %(dir)s/kestrel-agent.bash
_show_words() {
  eval "set -- $READLINE_LINE"
  printf 'ARG<%%s>\n' "$@"
  echo WORDS"SHOWN"
  READLINE_LINE='' READLINE_POINT=0
}
bind -x '"\C-x\C-l": _show_words'
"""),
    "zsh": (["zsh", "-f", "-i"], r"""
PS1='' PROMPT='' RPROMPT='' PROMPT_EOL_MARK=''
fpath=(%(dir)s $fpath)
autoload -Uz compinit && compinit -u -D
_show_words() {
  local -a w
  eval "w=( $BUFFER )"
  printf 'ARG<%%s>\n' "${w[@]}"
  print -r -- WORDS"SHOWN"
  BUFFER=''
}
zle -N _show_words
bindkey '^X^L' _show_words
"""),
    "fish": (["fish", "--no-config", "-i"], r"""
function fish_prompt; end
function fish_greeting; end
source %(dir)s/kestrel-agent.fish
function _show_words
  set -g _words
  eval set -g _words (commandline)
  printf 'ARG<%%s>\n' $_words
  echo WORDS"SHOWN"
  commandline ''
end
bind \cx\cl _show_words
"""),
}


class Interactive:
    """One interactive shell on a pseudo-terminal in the world's root."""

    def __init__(self, world, shell):
        argv, setup = INTERACTIVE[shell]
        script = world.write(f"{shell}-interactive", setup % {"dir": shlex.quote(SCRIPTS)})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(world.root)
            os.execve(require(argv[0]), argv, dict(world.env, TERM="dumb"))
        os.write(self.fd, f"source {shlex.quote(script)}; echo READY''TO''TYPE\n".encode())
        Shells._read_until(self.fd, b"READYTOTYPE\r\n")

    def completed_words(self, line):
        """The words the shell reads from `line` completed with one Tab."""
        os.write(self.fd, line.encode() + b"\t\x18\x0c")
        out = Shells._read_until(self.fd, b"WORDSSHOWN\r\n").decode(errors="replace")
        return re.findall(r"ARG<(.*?)>\r\n", out)

    def close(self):
        os.close(self.fd)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)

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
                    # After "--opt=", fish offers the whole word
                    # ("--tools=ro"), bash and zsh the value alone.
                    option = line.split()[-1]
                    if option.startswith("--") and "=" in option:
                        hits = {h.split("=", 1)[1] if h.startswith("--") else h for h in hits}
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

    def test_fish_describes_each_tool_tier(self):
        world = self.world()
        for line, tiers in [("kestrel-agent run --tools ", ["none", "ro", "rw", "yolo"]),
                            ("kestrel-agent work 859FDFBC --tools ", ["none", "ro", "rw"])]:
            with self.subTest(line):
                r = subprocess.run(["fish", "--no-config", "-c",
                                    f"source {shlex.quote(os.path.join(SCRIPTS, 'kestrel-agent.fish'))}\n"
                                    f"complete -C {shlex.quote(line)}"],
                                   env=world.env, capture_output=True, text=True, timeout=60)
                described = dict(l.split("\t", 1) for l in r.stdout.splitlines())
                self.assertEqual(sorted(described), sorted(tiers))
                # One description per tier, none of them the option's own.
                self.assertEqual(len(set(described.values())), len(tiers), described)
                self.assertNotIn("how many hands the agent gets", described.values())

    def test_hostile_names_are_offered_and_inserted_literally(self):
        world = self.world()
        lanes = [{"name": n, "model": "", "route": "anthropic", "harness": "claude-code"}
                 for n in HOSTILE + UNSAFE]
        world.write("home/.kestrel/config/registry.json", json.dumps({"lanes": lanes}))
        # Every lane the program lists (the built-in catalogue's too), but
        # the unsafe ones.
        listed = {lane["lane"] for lane in json.loads(world.run(["list", "--json"]).stdout)["lanes"]}
        self.assertLessEqual(set(HOSTILE + UNSAFE), listed)
        names = listed - set(UNSAFE)
        world.write("gxb", "a file an unquoted g?b would glob to\n")
        offered = [("kestrel-agent run --lane ", names),
                   ("kestrel-agent work 859FDFBC --lane ", names),
                   ("kestrel-agent run --engine ", names | BUILT_IN),
                   ("kestrel-agent run ", names | BUILT_IN),
                   (r"kestrel-agent run --lane g\?b", {"g?b"}),
                   ("kestrel-agent run --lane a", {"a:b"})]
        shells = Shells(world)
        self.addCleanup(shells.close)
        for shell in ("bash", "zsh", "fish"):
            for line, expected in offered:
                with self.subTest(shell=shell, line=line):
                    self.assertEqual(getattr(shells, shell)(line), (expected, ""))
            session = Interactive(world, shell)
            self.addCleanup(session.close)
            for typed, name in INSERTIONS + [QUOTED_BACKQUOTE[shell]]:
                with self.subTest(shell=shell, typed=typed):
                    self.assertEqual(session.completed_words("kestrel-agent run --lane " + typed),
                                     ["kestrel-agent", "run", "--lane", name])
        # Nothing was run: neither substitution left its file anywhere.
        for _, _, files in os.walk(world.root):
            self.assertFalse({"X", "Y"} & set(files))


if __name__ == "__main__":
    unittest.main()
