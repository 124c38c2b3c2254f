"""The manual page: lint-clean under mandoc and groff, and in step with the
program: every option of the usage text documented, the version that
`--version` prints, and every note of the README's "Notes on deliberate
behaviour" in its NOTES section."""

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


def readme_notes():
    """Each note of the README's notes section as plain text: sub-list
    items on their own, a bold lead-in with its sub-list on its own."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Notes on deliberate behaviour", 1)[1].split("\n## ", 1)[0]
    notes = re.split(r"\n\s*[-*] ", "\n" + section)
    return [" ".join(n.replace("`", "").replace("**", "").split()) for n in notes if n.strip()]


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

    def test_carries_the_version_and_the_readme_notes(self):
        version = subprocess.run([AGENT, "--version"], capture_output=True, text=True).stdout
        page = rendered()
        self.assertIn(version.strip(), page)
        notes_part = page.split(" NOTES ", 1)[1].split(" EXAMPLES ", 1)[0]
        notes = readme_notes()
        self.assertTrue(notes)
        for note in notes:
            with self.subTest(note[:40]):
                self.assertTrue(note in notes_part, f"note not in NOTES: {note}")


if __name__ == "__main__":
    unittest.main()
