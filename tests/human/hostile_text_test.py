"""Lane names from a shared registry file and the user's own arguments on a
real terminal (tmux): a name holding ESC ] 0 ; … BEL must not change the
pane's title, one holding ESC [ 2 J must not clear the screen, and one
holding a newline must not break the `list` table, whether the name comes
out through the table or through a look-up error. The pane's title and
the line printed before the program ran are the oracles."""

import json
import os
import shlex
import unittest

from world import AGENT, World, require

TITLED = "t\x1b]0;PWNED\x07x"
CLEARING = "c\x1b[2Jx"
TWO_LINES = "n\nl"

# A route of the file's own serves every model, so each lane resolves.
REGISTRY = {"routes": [{"name": "lab", "dialect": "open-ai-chat",
                        "base_url": "http://127.0.0.1:9/v1", "billing": "local"}],
            "lanes": [
    {"name": TITLED, "model": "m1", "route": "lab", "harness": "kiln-agent"},
    {"name": "plain", "aliases": [CLEARING], "model": "m\x1b[2J2",
     "route": "lab", "harness": "kiln-agent"},
    {"name": TWO_LINES, "model": "m3", "route": "lab", "harness": "kiln-agent"},
]}

# name, arguments, a line the screen must show afterwards (escaped text)
CASES = [
    ("list", ["list"], None),
    ("unknown lane", ["run", "--lane", "zz\x1b]0;PWNED\x07\x1b[2J", "hi"],
     "kestrel-agent: unknown lane 'zz\\u{1b}]0;PWNED\\u{7}\\u{1b}[2J'. Known lanes: "),
    ("unknown lane of work", ["work", "g-1", "--lane", "zz\x1b[2J"],
     "kestrel-agent: unknown lane 'zz\\u{1b}[2J'. Known lanes: "),
    ("unknown engine", ["run", "--engine", "zz\x1b]0;PWNED\x07", "hi"],
     "kestrel-agent: unknown engine 'zz\\u{1b}]0;pwned\\u{7}'"),
]


class HostileText(unittest.TestCase):
    def setUp(self):
        require("tmux")

    def run_on_terminal(self, world, args):
        """BEFORE, then the binary with both streams on the pane, then
        EXIT=<status>; the pane stays open to be looked at."""
        env = dict(world.env, TERM="xterm-256color")
        command = " ".join(shlex.quote(a) for a in [AGENT] + args) + " </dev/null"
        script = (f"cd {shlex.quote(world.root)}; echo BEFORE; {command}; "
                  f"echo EXIT=$?; sleep 600")
        env_args = " ".join(shlex.quote(f"{k}={v}") for k, v in env.items())
        world.tmux("new-session", "-d", "-x", "200", "-y", "40",
                   f"env -i {env_args} sh -c {shlex.quote(script)}")
        seen = world.watch_screen(lambda lines: any(l.startswith("EXIT=") for l in lines))
        return seen[-1]

    def test_names_and_input_leave_the_terminal_alone(self):
        for name, args, expected in CASES:
            with self.subTest(name), World() as world:
                world.write(os.path.join("home", ".kestrel", "config", "registry.json"),
                            json.dumps(REGISTRY))
                screen = self.run_on_terminal(world, args)
                title = world.tmux("display-message", "-p", "#{pane_title}").stdout.strip()
                harm = []
                if "PWNED" in title.upper():
                    harm.append(f"the pane's title became {title!r}")
                if "BEFORE" not in screen:
                    harm.append("the screen was cleared")
                self.assertEqual(harm, [])
                if expected is not None:
                    self.assertTrue(any(line.startswith(expected) for line in screen), screen)
                if name == "list":
                    # One table line per lane, each ending in its route and harness.
                    rows = [line for line in screen if "via kiln-agent" in line]
                    for lane, model in [("t\\u{1b}]0;PWNED\\u{7}x", "m1"),
                                        ("plain", "m\\u{1b}[2J2"), ("n\\u{a}l", "m3")]:
                        self.assertIn(f"  ○ {lane:<12} {model:<22} lab via kiln-agent", rows)
                    self.assertFalse(any(line == "l" or line.startswith("l ") for line in screen),
                                     screen)


if __name__ == "__main__":
    unittest.main()
