#!/usr/bin/env python3
"""Runs a command as the foreground job of a fresh pseudo-terminal, types a
reply once the terminal shows a cue, and reports what the terminal showed
and how the command ended.

usage: pty_run.py CUE REPLY SECONDS COMMAND [ARG...]

REPLY is written once CUE has appeared (Python escapes are decoded, so
"\\x03" is Ctrl-C); an empty CUE writes nothing. After SECONDS the command is
killed. Standard output gets the terminal's text, then one line
"status: exit N" or "status: signal N".
"""
import os
import pty
import select
import signal
import sys
import time


def main():
    cue = sys.argv[1].encode()
    reply = sys.argv[2].encode().decode("unicode_escape").encode("latin-1")
    give_up = time.monotonic() + float(sys.argv[3])
    command = sys.argv[4:]

    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)

    seen = b""
    sent = not cue
    status = None
    while status is None and time.monotonic() < give_up:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                seen += os.read(master, 65536)
            except OSError:  # EIO: no one holds the terminal any more
                pass
        if not sent and cue in seen:
            os.write(master, reply)
            sent = True
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done:
            status = raw
    if status is None:
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    # What the command wrote last may still sit in the terminal's buffer.
    while select.select([master], [], [], 0.1)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk

    sys.stdout.write(seen.decode("utf-8", "replace"))
    if os.WIFSIGNALED(status):
        print("\nstatus: signal %d" % os.WTERMSIG(status))
    else:
        print("\nstatus: exit %d" % os.WEXITSTATUS(status))


main()
