"""`cpack -G DEB` from the build: the package holds the binary, the manual
page and the three completions where Debian's readers look, with the
copyright file and changelog Debian policy asks for; it names only libc
among its runtime dependencies, its binary runs, and `lintian --pedantic`
finds nothing above info in it."""

import os
import re
import subprocess
import tempfile
import unittest

from world import AGENT, BUILD_DIR, require

EXPECTED_FILES = {
    "./usr/bin/kestrel-agent",
    "./usr/libexec/kestrel-agent/kestrel-agent-guard",  # each run's group guard
    "./usr/share/lintian/overrides/kestrel-agent",  # the guard is static on purpose
    "./usr/share/man/man1/kestrel-agent.1.gz",
    "./usr/share/bash-completion/completions/kestrel-agent",
    "./usr/share/zsh/vendor-completions/_kestrel-agent",
    "./usr/share/fish/vendor_completions.d/kestrel-agent.fish",
    "./usr/share/doc/kestrel-agent/copyright",
    "./usr/share/doc/kestrel-agent/changelog.gz",  # a native version: no Debian revision
}


class DebianPackage(unittest.TestCase):
    def test_package_contents_and_dependencies(self):
        with tempfile.TemporaryDirectory(prefix="kestrel-deb-") as out:
            subprocess.run([require("cpack"), "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                            "-G", "DEB", "-B", out], check=True, capture_output=True, timeout=300)
            debs = [f for f in os.listdir(out) if f.endswith(".deb")]
            self.assertEqual(len(debs), 1, debs)
            deb = os.path.join(out, debs[0])

            listing = subprocess.run([require("dpkg-deb"), "-c", deb], capture_output=True,
                                     text=True, check=True).stdout
            files = {l.split()[-1] for l in listing.splitlines() if not l.startswith("d")}
            self.assertEqual(files, EXPECTED_FILES)

            def field(name):
                return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True,
                                      text=True, check=True).stdout.strip()

            self.assertRegex(field("Depends"), r"^libc6 \(>= [0-9.]+\)$")
            self.assertEqual(field("Suggests"), "libpq5")  # loaded only for a server ledger
            version = subprocess.run([AGENT, "--version"], capture_output=True,
                                     text=True).stdout.split()[-1]
            self.assertEqual(field("Version"), version)
            self.assertEqual(field("Package"), "kestrel-agent")

            # The packaged binary itself: it runs, and asks the dynamic loader
            # for libc's libraries only.
            root = os.path.join(out, "root")
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
            binary = os.path.join(root, "usr", "bin", "kestrel-agent")
            r = subprocess.run([binary, "--version"], capture_output=True, text=True)
            self.assertEqual(r.stdout, f"kestrel-agent {version}\n")
            dynamic = subprocess.run([require("readelf"), "-d", binary], capture_output=True,
                                     text=True, check=True).stdout
            needed = set(re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic))
            self.assertTrue(needed)
            self.assertLessEqual(needed, {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"})
            with open(os.path.join(root, "usr/share/man/man1/kestrel-agent.1.gz"), "rb") as f:
                self.assertEqual(f.read(2), b"\x1f\x8b")

            # Debian's own checks: lintian prints one "<severity letter>:
            # <package>: <tag> ..." line per finding; E (error) and W
            # (warning) are above info, I (info) and P (pedantic) are not.
            r = subprocess.run([require("lintian"), "--pedantic", "--display-info",
                                "--tag-display-limit", "0", deb],
                               capture_output=True, text=True, timeout=300)
            above_info = [l for l in r.stdout.splitlines() if re.match(r"^[EW]: ", l)]
            self.assertEqual(above_info, [], r.stdout)
            # This lintian reports a missing hardening flag only as info:
            # the binary is built with them all the same.
            self.assertNotIn(": hardening-", r.stdout)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
