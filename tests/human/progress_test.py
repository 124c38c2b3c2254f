"""The live progress line of `run` and `work`: on a real terminal (tmux) the
elapsed time appears and advances while a stand-in engine sleeps and the
final screen holds only the answer, trailer or error; with standard error
on a pipe the bytes are exactly those the verbs have always written. One
table of cases drives both."""

import os
import re
import unittest

from world import SOURCE_DIR, World, pattern, require

GOAL = "a1b2c3d4-0001-4000-8000-000000000001"
SLEEP = "sleep 2.5"  # long enough for the counter to move on a loaded machine


def engine_stub(body):
    def setup(world):
        world.stub("kiln-agent", f"cat >/dev/null\n{SLEEP}\n{body}")
    return setup


def ledger_engine(world):
    # The bundled stand-in engine, started late so the run lasts a while.
    world.ledger([(GOAL, os.path.join(world.root, "project"), "Add a --version flag")])
    standin = os.path.join(SOURCE_DIR, "examples", "kiln-agent")
    world.stub("kiln-agent", f'{SLEEP}\nexec "{standin}" "$@"')


# name, setup, arguments, extra environment, exit status, stdout, stderr
# ("{ms}" is any number of milliseconds, "{bin}" the world's bin directory).
CASES = [
    ("run answers", engine_stub('echo "the answer"'),
     ["run", "kiln-agent", "hello"], {}, 0,
     "the answer\n",
     "⇢ kiln-agent (kiln-agent) …\n⇠ kiln-agent · {ms}ms\n"),
    ("run fails", engine_stub('echo "rate limited" >&2; exit 4'),
     ["run", "kiln-agent", "hello"], {}, 1,
     "",
     "⇢ kiln-agent (kiln-agent) …\nkestrel-agent: kiln-agent failed: rate limited\n"),
    ("run answers in JSON", engine_stub('echo "the answer"'),
     ["run", "kiln-agent", "--model", "m1", "hello", "--json"], {}, 0,
     '{"ok":true,"engine":"kiln-agent","model":"m1","program":"{bin}/kiln-agent",'
     '"output":"the answer","stderr":"","code":0,"duration_ms":{ms},"timed_out":false}\n',
     "⇢ kiln-agent (kiln-agent · m1) …\n"),
    ("run meets its deadline", engine_stub("sleep 60"),
     ["run", "kiln-agent", "--timeout", "3", "hello"], {}, 1,
     "",
     "⇢ kiln-agent (kiln-agent) …\n"
     "kestrel-agent: kiln-agent failed: `{bin}/kiln-agent` exceeded its 3s deadline and was terminated\n"),
    ("work closes the item", ledger_engine,
     ["work", GOAL[:8]], {}, 0,
     "{any}\n",
     f"⇢ kiln-agent · work {GOAL[:8]} (--tools ro) …\n"
     f"⇠ closed {GOAL[:8]} · {{ms}}ms · evidence in the ledger\n"),
    ("work releases the item", ledger_engine,
     ["work", GOAL[:8], "--tools", "rw"], {"KILN_STANDIN_FAIL": "tests are red"}, 1,
     "",
     f"⇢ kiln-agent · work {GOAL[:8]} (--tools rw) …\n"
     f"kestrel-agent: {GOAL[:8]} not closed: tests are red\n"
     "(claim released — the item is open again)\n"),
]

COUNTER = re.compile(r"^  running · (\d+)s of \d+\w*$")


class LiveProgress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tmux")

    def test_pipes_get_exactly_the_old_bytes(self):
        for name, setup, args, env, status, out, err in CASES:
            with self.subTest(name), World() as world:
                setup(world)
                r = world.run(args, env=dict(env, TERM="xterm-256color"))
                self.assertEqual(r.returncode, status, r.stderr.decode())
                self.assertRegex(r.stdout.decode(), "^" + pattern(out, world.bin) + r"\Z")
                self.assertRegex(r.stderr.decode(), "^" + pattern(err, world.bin) + r"\Z")

    def test_terminal_shows_advancing_time_then_a_clean_screen(self):
        for name, setup, args, env, status, out, err in CASES:
            with self.subTest(name), World() as world:
                setup(world)
                world.start_on_terminal(args, env)
                screens = world.watch_screen(lambda s: any(l.startswith("EXIT=") for l in s))

                # The counter sits on the line below the header and counts up.
                header = err.split("\n")[0]
                counts = []
                for lines in screens:
                    if len(lines) >= 2 and lines[0] == header and COUNTER.match(lines[1]):
                        counts.append(int(COUNTER.match(lines[1]).group(1)))
                self.assertGreaterEqual(len(set(counts)), 2, f"counter never advanced: {counts}")
                self.assertEqual(counts, sorted(counts))

                # What is left is what a pipe would hold, in the order written.
                err_lines = err.rstrip("\n").split("\n")
                expected = [err_lines[0]] + out.rstrip("\n").split("\n")[:1 if out else 0] \
                    + err_lines[1:] + [f"EXIT={status}"]
                final = screens[-1]
                self.assertEqual(len(final), len(expected), final)
                for line, want in zip(final, expected):
                    self.assertRegex(line, "^" + pattern(want, world.bin) + "$")
                self.assertFalse(any("running ·" in line for line in final), final)

    def test_no_line_on_a_dumb_terminal_or_for_a_background_job(self):
        name, setup, args, env, status, out, err = CASES[0]
        for how, term, background in (("TERM=dumb", "dumb", False),
                                      ("background job", "xterm-256color", True)):
            with self.subTest(how), World() as world:
                setup(world)
                world.start_on_terminal(args, dict(env, TERM=term), background=background)
                screens = world.watch_screen(lambda s: any(l.startswith("EXIT=") for l in s))
                self.assertFalse(any("running" in l for lines in screens for l in lines))
                self.assertEqual(screens[-1][:2], ["⇢ kiln-agent (kiln-agent) …", "the answer"])


if __name__ == "__main__":
    unittest.main()
