"""CPU time of one Tab on `kestrel-agent run --lane ` (every lane offered)
in bash, zsh and fish with a registry of N lanes, against the CPU time of
the `kestrel-agent list --json` call the Tab makes. Prints one line per
shell and registry size: the Tab's CPU, the call's, and the difference,
which is what the completion script itself costs (shell start included).

    python3 completion_tab.py AGENT SCRIPTS_DIR N [N ...]

AGENT is the binary, found on PATH as `kestrel-agent`; SCRIPTS_DIR holds
kestrel-agent.bash, _kestrel-agent and kestrel-agent.fish (pass an older
checkout's dist/completion to measure it). HOME and PATH are private.
TAB_RUNS (default 3) sets the runs per figure, whose median is shown, and
TAB_SHELLS (default "bash zsh fish") the shells measured: an old script
costs minutes per Tab at 10,000 lanes."""

import json
import os
import pty
import resource
import select
import shlex
import subprocess
import sys
import tempfile
import time

LINE = "kestrel-agent run --lane "
RUNS = int(os.environ.get("TAB_RUNS", "3"))
SHELLS = os.environ.get("TAB_SHELLS", "bash zsh fish").split()


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def cpu_of(argv, env, cwd):
    """CPU seconds of a program and every child it waited for."""
    before = children_cpu()
    subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return children_cpu() - before


def proc_cpu(pid):
    """utime + stime of a live process plus those of its reaped children
    (Linux only: no portable call reads another live process's CPU time)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def read_until(fd, marker, timeout=600):
    data = b""
    deadline = time.monotonic() + timeout
    while marker not in data:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise SystemExit(f"no {marker!r} from the shell: {data[-300:]!r}")
        data += os.read(fd, 1 << 16)
    return data


def bash_tab(scripts, env, cwd):
    words = shlex.split(LINE) + [""]
    script = (f"source {shlex.quote(os.path.join(scripts, 'kestrel-agent.bash'))}\n"
              f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}) COMP_CWORD={len(words) - 1}\n"
              f"COMP_LINE={shlex.quote(LINE)} COMP_POINT={len(LINE)}\n"
              "_kestrel_agent\n")
    return cpu_of(["bash", "--norc", "--noprofile", "-c", script], env, cwd)


def fish_tab(scripts, env, cwd):
    script = (f"source {shlex.quote(os.path.join(scripts, 'kestrel-agent.fish'))}\n"
              f"complete -C {shlex.quote(LINE)}\n")
    return cpu_of(["fish", "--no-config", "-c", script], env, cwd)


ZSH_SETUP = r"""
PS1='' PROMPT='' RPROMPT='' PROMPT_EOL_MARK=''
fpath=(%s $fpath)
autoload -Uz compinit && compinit -u -D
# Complete, then neither insert nor list (10,000 candidates), and say so.
_bench_tab() { comppostfuncs=(_bench_done); zle complete-word }
_bench_done() { compstate[insert]='' compstate[list]=''; print -r -- "TAB""DONE" }
zle -N _bench_tab
bindkey '^I' _bench_tab
print -r -- "READY""TO""TAB"
"""


def zsh_tab(scripts, env, cwd):
    """zsh completes only inside its line editor: an interactive zsh on a
    pseudo-terminal, its CPU read from /proc around one Tab."""
    setup = os.path.join(cwd, "zsh-setup.zsh")
    with open(setup, "w") as f:
        f.write(ZSH_SETUP % shlex.quote(scripts))
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve("/usr/bin/zsh", ["zsh", "-f", "-i"], dict(env, TERM="dumb"))
    try:
        os.write(fd, f"source {shlex.quote(setup)}\n".encode())
        read_until(fd, b"READYTOTAB")
        time.sleep(0.2)
        before = proc_cpu(pid)
        os.write(fd, LINE.encode() + b"\t")
        read_until(fd, b"TABDONE")
        return proc_cpu(pid) - before
    finally:
        os.close(fd)
        os.kill(pid, 9)
        os.waitpid(pid, 0)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    agent, scripts = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="kestrel-tab-") as root:
        home, bin_dir = os.path.join(root, "home"), os.path.join(root, "bin")
        os.makedirs(os.path.join(home, ".kestrel", "config"))
        os.makedirs(bin_dir)
        os.symlink(agent, os.path.join(bin_dir, "kestrel-agent"))
        env = {"HOME": home, "PATH": f"{bin_dir}:/usr/bin:/bin", "LANG": "C.UTF-8",
               "KESTREL_NODE": "bench"}
        for n in map(int, sys.argv[3:]):
            lanes = [{"name": f"lane-{i}", "model": "", "route": "anthropic",
                      "harness": "claude-code"} for i in range(n)]
            with open(os.path.join(home, ".kestrel", "config", "registry.json"), "w") as f:
                json.dump({"lanes": lanes}, f)
            listing = median([cpu_of([agent, "list", "--json"], env, root) for _ in range(RUNS)])
            for shell in SHELLS:
                tab = {"bash": bash_tab, "zsh": zsh_tab, "fish": fish_tab}[shell]
                cpu = median([tab(scripts, env, root) for _ in range(RUNS)])
                print(f"{n} lanes, {shell}: one Tab {cpu:.3f} s CPU, list --json {listing:.3f} s,"
                      f" completion {cpu - listing:.3f} s (target < 0.5)", flush=True)


if __name__ == "__main__":
    main()
