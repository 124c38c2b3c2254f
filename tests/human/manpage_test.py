"""The manual page: lint-clean under mandoc and groff, and in step with the
program: every option of the usage text documented, the version that
`--version` prints, and the same environment variables as
docs/configuration.md. It speaks to users: a short CAVEATS section of what a
user must know and a legend of the `list` markers, and none of the design
notes (docs/design.md), which are for developers."""

import os
import re
import subprocess
import unittest

from world import AGENT, BUILD_DIR, SOURCE_DIR, require

PAGE = os.path.join(BUILD_DIR, "dist", "kestrel-agent.1")


def rendered():
    """The page as a reader sees it, as one line of single spaces."""
    out = subprocess.run([require("mandoc"), "-Tutf8", PAGE], capture_output=True, text=True,
                         check=True).stdout
    return " ".join(re.sub(r".\x08", "", out).split())


def design_notes():
    """Each note of docs/design.md (the developers' notes on deliberate
    behaviour) as plain text, sub-list items on their own; a bold heading
    over a sub-list is not a note."""
    with open(os.path.join(SOURCE_DIR, "docs", "design.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n- "):]
    notes = [n.strip() for n in re.split(r"\n\s*[-*] ", "\n" + section)]
    return [" ".join(n.replace("`", "").replace("**", "").split()) for n in notes
            if n and not re.fullmatch(r"\*\*[^*]+\*\*(\s*\([^)]*\):?)?", n)]


class ManualPage(unittest.TestCase):
    def test_lints_clean(self):
        for command in ([require("mandoc"), "-Tlint", PAGE],
                        [require("groff"), "-ww", "-man", "-Tutf8", "-z", PAGE]):
            with self.subTest(command[0]):
                r = subprocess.run(command, capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_documents_every_option_of_the_usage_text(self):
        usage = subprocess.run([AGENT, "--help"], capture_output=True, text=True).stdout
        # The option lines of the run and work sections: six spaces, then
        # the option (the resume line names three).
        options = set()
        for line in usage.splitlines():
            if line.startswith("      --"):
                options.update(re.findall(r"--[a-z][a-z-]*", line.split("  ")[3]))
        self.assertLessEqual({"--engine", "--max-iterations", "--decision"}, options)
        page = rendered()
        for option in sorted(options | {"--version", "--describe", "--help", "-h"}):
            with self.subTest(option):
                self.assertTrue(option in page, f"{option} is not in the manual page")

    def test_carries_the_version(self):
        version = subprocess.run([AGENT, "--version"], capture_output=True, text=True).stdout
        self.assertIn(version.strip(), rendered())

    def test_speaks_to_users_not_developers(self):
        page = rendered()
        self.assertNotIn(" NOTES ", page)
        notes = design_notes()
        self.assertTrue(notes)
        for note in notes:
            with self.subTest(note[:40]):
                self.assertNotIn(note, page)
        caveats = page.split(" CAVEATS ", 1)[1].split(" EXAMPLES ", 1)[0]
        # What a user must know, one topic each: the status of a run ended by
        # a signal, what outlives a run, Ctrl-Z, the server password, and
        # what each tier grants Claude Code.
        for fact in ["128 plus the signal number", "setsid(1)", "Ctrl-Z",
                     "keeps counting while the run is stopped", "without its password",
                     "~/.pgpass", '--tools "" and --strict-mcp-config', "only Read, Grep and Glob",
                     "those and Edit and Write", "the user's own MCP servers are not offered"]:
            with self.subTest(fact):
                self.assertIn(fact, caveats)
        self.assertLess(len(caveats.split()), 400, "CAVEATS is meant to be short")

    def test_explains_every_list_marker(self):
        page = rendered()
        listing = page.split(" list [--json] ", 1)[1].split(" OPTIONS ", 1)[0]
        for marker, meaning in [("●", "Ready:"), ("◐", "A lane whose program is installed but"),
                                ("○", "Not installed:")]:
            with self.subTest(marker):
                self.assertIn(f"{marker} {meaning}", listing)

    def test_names_the_variables_the_configuration_reference_names(self):
        # A variable added to one and not the other, or left in one after
        # the code stopped reading it, is what this catches.
        with open(os.path.join(SOURCE_DIR, "docs", "configuration.md"), encoding="utf-8") as f:
            reference = f.read()
        table = reference.split("## Variables", 1)[1].split("\n## ", 1)[0]
        documented = set(re.findall(r"^\| `([A-Z][A-Z0-9_]*)` \|", table, re.M))
        with open(os.path.join(SOURCE_DIR, "dist", "man", "kestrel-agent.1.in"),
                  encoding="utf-8") as f:
            source = f.read()
        environment = source.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0]
        manual = set(re.findall(r"^\.TP\n\.B ([A-Z][A-Z0-9_]*)$", environment, re.M))
        self.assertIn("KESTREL_OUTCOME_WINDOW", documented)
        self.assertEqual(documented, manual)

if __name__ == "__main__":
    unittest.main()
