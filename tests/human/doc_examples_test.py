"""Every example in the README and the guides under docs/ runs as written,
so none can rot. A document is read as one terminal session: its `sh` and
`console` blocks run in order in one bash (variables and files carry from
block to block), in a private HOME whose PATH finds the built binary and
the stand-in engine examples/kiln-agent, from the top of the source tree.

- An `sh` block's commands must each succeed, unless the line says
  otherwise with a trailing comment "# exit N".
- A `console` block is commands after "$ " (continued after "> ") and the
  output they print, standard output and error together; that output must
  be what the command prints, once the parts that change from run to run
  (durations, the stand-in's action ids, temporary directories) are set
  aside, and paths read as /home/you and /home/you/kestrel-agent.
- A block that needs what a test machine has not (a model account, root,
  the network) is marked by the comment `<!-- example: skip — why -->` on
  the line before its fence: it is reported as skipped, with the reason.
  A block marked `<!-- example: clone -->` is run by the install test, in a
  copy of the source tree (it builds and installs).
Other blocks (sql, json, text) are not commands.

The manual's examples and the usage text's examples name engines a test
machine does not have: each is run with stand-ins for every engine and
harness program, and must not end as a usage or environment error (exit
status 2), which is what a lane or option that does not exist gives.
"""

import os
import re
import shlex
import subprocess
import tempfile
import unittest

from world import AGENT, BUILD_DIR, SOURCE_DIR, World, require

DOCUMENTS = ["README.md"] + sorted(
    os.path.join("docs", name) for name in os.listdir(os.path.join(SOURCE_DIR, "docs"))
    if name.endswith(".md"))

FENCE = re.compile(r"(?:<!-- example: (?P<mark>[^>]*?) -->\n[ \t]*)?```(?P<lang>[a-z]*)\n(?P<body>.*?)```",
                   re.S)
MARKER = "\x1e"

# What changes from one run to the next, set aside on both sides.
VOLATILE = [
    (re.compile(r"\b\d+ms\b"), "Nms"),
    (re.compile(r'"duration_ms":\d+'), '"duration_ms":N'),
    (re.compile(r"\bact-\d+\b"), "act-N"),
    (re.compile(r"\bkiln-\d+-\d+\b"), "kiln-N-N"),
    (re.compile(r"/tmp/tmp\.[A-Za-z0-9]+"), "/tmp/tmp.XXXXXXXXXX"),
    (re.compile(r"\b20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"), "YYYY-MM-DDThh:mm:ssZ"),
]


def steady(text):
    for pattern, replacement in VOLATILE:
        text = pattern.sub(replacement, text)
    return text


def blocks(path):
    """(kind, mark, body) of each fenced block, in order."""
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        text = f.read()
    return [(m["lang"], (m["mark"] or "").strip(), m["body"]) for m in FENCE.finditer(text)]


def logical_lines(lines):
    """Joins lines continued with a trailing backslash."""
    out, pending = [], ""
    for line in lines:
        if line.endswith("\\"):
            pending += line + "\n"
            continue
        out.append(pending + line)
        pending = ""
    if pending:
        out.append(pending.rstrip("\\\n"))
    return out


def steps(kind, body):
    """(command, expected status or None, expected output or None)."""
    if kind == "sh":
        out = []
        for line in logical_lines(body.splitlines()):
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = re.search(r"#\s*exit (\d+)\s*$", line)
            out.append((line, int(m[1]) if m else 0, None))
        return out
    out = []
    for line in body.splitlines():
        if line.startswith("$ "):
            out.append([line[2:], None, []])
        elif line.startswith("> ") and out and not out[-1][2]:
            out[-1][0] += "\n" + line[2:]
        elif out:
            out[-1][2].append(line)
    return [(c, s, "\n".join(o)) for c, s, o in out]


class Session:
    """A private world whose PATH finds the built binary and the stand-in
    engine; runs a list of commands as one bash script."""

    def __init__(self, test):
        self.world = World()
        test.addCleanup(self.world.close)
        self.world.link_agent()
        self.env = dict(self.world.env,
                        PATH=f"{self.world.bin}:{SOURCE_DIR}/examples:/usr/bin:/bin",
                        TMPDIR=self.world.root)  # what `mktemp -d` makes goes with the world
        self.env.pop("KESTREL_NODE")

    def run(self, commands):
        script = "".join(f"{c}\nprintf '{MARKER}%s\\n' \"$?\"\n" for c in commands)
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], env=self.env,
                           cwd=SOURCE_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=300)
        text = r.stdout.decode("utf-8", errors="replace")
        text = text.replace(SOURCE_DIR, "/home/you/kestrel-agent")
        text = text.replace(self.world.home, "/home/you")
        results = []
        parts = re.split(f"{MARKER}(\\d+)\n", text)
        for i in range(0, len(parts) - 1, 2):
            results.append((parts[i], int(parts[i + 1])))
        return results


class DocumentExamples(unittest.TestCase):
    def test_every_example_runs_as_written(self):
        require("sqlite3")
        for path in DOCUMENTS:
            with self.subTest(path):
                self.check_document(path)

    def check_document(self, path):
        commands, expected = [], []
        for kind, mark, body in blocks(path):
            if kind not in ("sh", "console"):
                continue
            if mark.startswith("skip"):
                print(f"\n  {path}: skipped `{body.splitlines()[0]}` — {mark[4:].strip(' —')}")
                continue
            if mark == "clone":
                continue
            self.assertEqual(mark, "", f"{path}: unknown example mark {mark!r}")
            for command, status, output in steps(kind, body):
                commands.append(command)
                expected.append((command, status, output))
        if not commands:
            return
        results = Session(self).run(commands)
        self.assertEqual(len(results), len(commands), f"{path}: the session ended early")
        for (command, status, output), (got, code) in zip(expected, results):
            where = f"{path}: `{command}`"
            if status is not None:
                self.assertEqual(code, status, f"{where} ended {code}:\n{got}")
            if output is not None:
                self.assertEqual(steady(got.rstrip("\n")), steady(output.rstrip("\n")), where)

    def test_marks_are_placed_on_command_blocks_only(self):
        # A mark on a block that is not run would hide nothing; one on a
        # block the runner ignores is a mistake in the document.
        for path in DOCUMENTS:
            for kind, mark, body in blocks(path):
                if mark:
                    with self.subTest(path=path, block=body.splitlines()[0]):
                        self.assertIn(kind, ("sh", "console"))
                        self.assertTrue(mark == "clone" or re.match(r"skip — \S", mark), mark)


class TryLedger(unittest.TestCase):
    """examples/try-ledger.sh, which the guide and the demo rely on."""

    def script(self, *args):
        return subprocess.run(["bash", os.path.join(SOURCE_DIR, "examples", "try-ledger.sh"),
                               *args], capture_output=True, text=True, timeout=60)

    def test_makes_a_new_ledger_and_never_touches_an_existing_one(self):
        root = tempfile.mkdtemp(prefix="kestrel-try-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", root]))
        ledger, project = os.path.join(root, "fleet", "ledger.db"), os.path.join(root, "it's x")
        r = self.script(ledger, project)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "goal a1b2c3d4-0001-4000-8000-000000000001\n"
                                   "todo e5f6a7b8-0002-4000-8000-000000000002\n")
        rows = subprocess.run([require("sqlite3"), ledger, "SELECT status, project_key FROM "
                               "project_goals UNION ALL SELECT status, project_key FROM project_todos"],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(rows, f"open|{project}\nopen|{project}\n")
        with open(ledger, "rb") as f:
            before = f.read()
        for args in ([ledger, project], [ledger], []):
            with self.subTest(args=len(args)):
                r = self.script(*args)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith("try-ledger: "), r.stderr)
        with open(ledger, "rb") as f:
            self.assertEqual(f.read(), before)


# Stand-ins for every program an engine or a lane starts: each reads its
# standard input and answers.
ENGINE_PROGRAMS = ["ollama", "claude", "agy", "run-glm", "run-glm-cc", "run-qwen",
                   "vertex-claude", "deepseek", "run-nemo"]
KEYS = ["OLLAMA_API_KEY", "ZAI_API_KEY", "DASHSCOPE_API_KEY", "DASHSCOPE_API_KEY_CREDITS",
        "BAILIAN_TOKEN_PLAN_API_KEY", "BAILIAN_CODING_PLAN_API_KEY", "ANTHROPIC_API_KEY",
        "DEEPSEEK_API_KEY"]
ITEM = "859fdfbc-0000-4000-8000-000000000000"


def manual_examples():
    with open(os.path.join(SOURCE_DIR, "dist", "man", "kestrel-agent.1.in"), encoding="utf-8") as f:
        page = f.read()
    section = page.split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    lines = []
    for block in re.findall(r"\.EX\n(.*?)\.EE", section, re.S):
        lines += [l.replace("\\-", "-") for l in block.splitlines() if "kestrel\\-agent" in l]
    return lines


def usage_examples():
    usage = subprocess.run([AGENT, "--help"], capture_output=True, text=True).stdout
    # Example lines, not the synopsis (which shows [LANE], <id>, [--json]).
    return [re.sub(r"\s+#.*$", "", l.strip()).replace("kestrel agent", "kestrel-agent")
            for l in usage.splitlines()
            if re.match(r"\s+([^#]*\| )?kestrel agent (run|work|list)", l) and not re.search(r"[\[<]", l)]


class ReferenceExamples(unittest.TestCase):
    def world(self):
        world = World()
        self.addCleanup(world.close)
        world.link_agent()
        for program in ENGINE_PROGRAMS:
            world.stub(program, "cat >/dev/null; echo stand-in answer")
        os.symlink(os.path.join(SOURCE_DIR, "examples", "kiln-agent"),
                   os.path.join(world.bin, "kiln-agent"))
        os.makedirs(os.path.join(world.home, "work", "x"))
        world.ledger([(ITEM, os.path.join(world.root, "project"), "an item [needs-approval]")])
        world.env.update({k: "stand-in-key" for k in KEYS})
        # A repository with a change, for `git diff | …`.
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t"]
        world.write("notes.txt", "one\n")
        for args in (["init", "-q"], ["add", "notes.txt"], ["commit", "-qm", "one"]):
            subprocess.run(git + args, cwd=world.root, check=True, capture_output=True)
        world.write("notes.txt", "two\n")
        return world

    def test_manual_examples_are_accepted(self):
        self.check(manual_examples())

    def test_usage_text_examples_are_accepted(self):
        self.check(usage_examples())

    def check(self, examples):
        self.assertGreater(len(examples), 3)
        for line in examples:
            with self.subTest(line):
                if "--resume-action A" in line:
                    print(f"\n  skipped `{line}` — needs the coordinates of a parked run "
                          "(docs/guide.md resumes one)")
                    continue
                world = self.world()
                line = line.replace("~/", world.home + "/")
                r = subprocess.run(["bash", "--norc", "--noprofile", "-c", line], env=world.env,
                                   cwd=world.root, stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=120)
                self.assertNotEqual(r.returncode, 2, r.stderr)


if __name__ == "__main__":
    unittest.main()
