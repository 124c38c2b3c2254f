"""The README's way in, run as written: in a copy of the source tree, its
`<!-- example: clone -->` blocks build only the program (no tests) and
install it to ~/.local of a private HOME. Then what was installed is used
from there, as the README says: the binary from ~/.local/bin, the manual
through `man -l` and through `man` finding it by PATH, and each shell's
completion from the directory that shell reads."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from world import SOURCE_DIR, require

import doc_examples_test as docs


def copy_as_a_clone(dest):
    """The files a clone has: those git tracks, and new ones it does not
    ignore (build directories are ignored); without git, the tree minus
    its top-level build directories."""
    listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode != 0:
        top_level = lambda d, names: [n for n in names if d == SOURCE_DIR and
                                      (n.startswith("build") or n == ".git")]
        shutil.copytree(SOURCE_DIR, dest, ignore=top_level, symlinks=True)
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        src = os.path.join(SOURCE_DIR, name)
        if not os.path.lexists(src):  # deleted but not yet committed
            continue
        os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, name), follow_symlinks=False)


def clone_blocks():
    return [body for kind, mark, body in docs.blocks("README.md") if mark == "clone"]


class InstallFromAClone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="kestrel-install-"))
        cls.clone = os.path.join(cls.root, "clone")
        cls.home = os.path.join(cls.root, "home")
        os.makedirs(cls.home)
        copy_as_a_clone(cls.clone)
        cls.env = {"HOME": cls.home, "PATH": "/usr/local/bin:/usr/bin:/bin",
                   "LANG": "C.UTF-8", "TERM": "dumb"}
        # A warm compiler cache only saves time; the commands are the README's.
        # Its directory is the real user's (HOME is private here), and paths
        # are hashed relative to the clone, whose name changes every run.
        if shutil.which("ccache"):
            cache = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True,
                                   text=True).stdout.strip()
            cls.env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CMAKE_C_COMPILER_LAUNCHER="ccache",
                           CCACHE_BASEDIR=cls.clone, CCACHE_DIR=cache)
        cls.runs = []
        for body in clone_blocks():
            r = subprocess.run(["bash", "-e", "-c", body], cwd=cls.clone, env=cls.env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=1500)
            cls.runs.append((body, r))
            if r.returncode != 0:
                break
        cls.prefix = os.path.join(cls.home, ".local")
        cls.installed_env = dict(cls.env, PATH=f"{cls.prefix}/bin:" + cls.env["PATH"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def installed(self, argv, **env):
        return subprocess.run(argv, env=dict(self.installed_env, **env), cwd=self.root,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)

    def test_readme_blocks_build_run_and_install(self):
        for body, r in self.runs:
            with self.subTest(body.splitlines()[0]):
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertEqual(len(self.runs), 2, "the README's try-it and install blocks")
        try_it = self.runs[0][1]
        self.assertIn("kiln-agent stand-in (no model): I would now work on: hello", try_it.stdout)
        # Only the program was built: no test binaries.
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build", "tests")))

    def test_installed_binary_runs_from_the_prefix(self):
        r = self.installed(["kestrel-agent", "--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(shutil.which("kestrel-agent", path=self.installed_env["PATH"]),
                         os.path.join(self.prefix, "bin", "kestrel-agent"))
        self.assertRegex(r.stdout.strip(), r"\d+\.\d+")

    def test_manual_by_file_and_by_path(self):
        page = os.path.join(self.prefix, "share", "man", "man1", "kestrel-agent.1.gz")
        self.assertTrue(os.path.isfile(page), page)
        for argv in (["man", "-l", page], ["man", "kestrel-agent"]):
            with self.subTest(argv[1]):
                r = self.installed([require("man")] + argv[1:], MANPAGER="cat", PAGER="cat",
                                   MANWIDTH="100")
                self.assertEqual(r.returncode, 0, r.stderr)
                text = re.sub(r".\x08", "", r.stdout)
                self.assertIn("KESTREL_OUTCOME_WINDOW", text)
                self.assertIn("EXIT STATUS", text)

    def test_package_docs_installed(self):
        docdir = os.path.join(self.prefix, "share", "doc", "kestrel-agent")
        self.assertTrue(os.path.isfile(os.path.join(docdir, "copyright")))
        self.assertTrue(any(n.startswith("changelog") for n in os.listdir(docdir)))

    def test_each_shell_completes_from_where_it_reads(self):
        verbs = {"run", "work", "list", "engines", "help"}
        share = os.path.join(self.prefix, "share")
        loader = "/usr/share/bash-completion/bash_completion"
        if os.path.exists(loader):
            # bash-completion finds it by itself, under ~/.local/share.
            load = f"source {loader}; __load_completion kestrel-agent"
        else:
            print("\n  bash-completion is not installed: sourcing the installed file directly")
            load = f"source {share}/bash-completion/completions/kestrel-agent"
        bash = self.installed(["bash", "--norc", "--noprofile", "-c", load + """
COMP_WORDS=(kestrel-agent ""); COMP_CWORD=1; COMP_LINE='kestrel-agent '; COMP_POINT=14
_kestrel_agent kestrel-agent "" kestrel-agent
printf '%s\\n' "${COMPREPLY[@]}"
"""])
        self.assertEqual(set(bash.stdout.split()), verbs, bash.stderr)

        zsh = self.installed(["zsh", "-f", "-c",
                              "fpath=(~/.local/share/zsh/site-functions $fpath); autoload -Uz "
                              "compinit; compinit -u -D; print -r -- $_comps[kestrel-agent]; "
                              "print -r -- ${^fpath}/_kestrel-agent(N[1])"])
        self.assertEqual(zsh.returncode, 0, zsh.stderr)
        self.assertEqual(zsh.stdout.splitlines()[0], "_kestrel-agent")
        self.assertIn(os.path.join(share, "zsh", "site-functions", "_kestrel-agent"), zsh.stdout)

        # With its configuration read (the private HOME has none of its own):
        # that is what puts ~/.local/share/fish/vendor_completions.d on the
        # completion path.
        fish = self.installed(["fish", "-c", "complete -C 'kestrel-agent '"])
        self.assertEqual({l.split("\t")[0] for l in fish.stdout.splitlines()} & verbs, verbs,
                         fish.stdout + fish.stderr)


if __name__ == "__main__":
    unittest.main()
