/* kestrel-agent-guard: the guard of one run's process group.
 *
 * kestrel-agent starts it as the leader of a new process group, with every
 * signal blocked and the write end of a pipe (the lifeline) held only by
 * kestrel-agent; the run's child then joins the group. The guard waits on
 * the lifeline, its standard input. Should kestrel-agent die without
 * standing it down (SIGKILL, the OOM killer), the lifeline reaches its end
 * and the guard ends the whole group with SIGKILL, itself included. Being
 * a member of the group, it cannot hit another group that reused the id.
 * kestrel-agent stands it down with SIGKILL.
 *
 * It ignores the signals the group gets (its children's Ctrl-C, forwarded
 * interrupts, Ctrl-Z), so it stays for exactly as long as the run does;
 * SIGSTOP and SIGCONT stop and continue it with the rest of the group.
 *
 * Plain C and nothing but a few system calls: it starts once per run, and
 * its start is on the run's critical path. */
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

int main(void) {
  /* Started by hand, outside the group of its own it is meant to lead, it
   * must not end a shell's job: it refuses to run at all. */
  if (getpgrp() != getpid()) return 2;

  /* Spawned with every signal blocked, so that an interrupt forwarded to
   * the group before this line cannot end it; set aside for good here in
   * case anyone starts it with them unblocked. */
  static const int group_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT,
                                      SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
  struct sigaction ignore;
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = 0;
  sigemptyset(&ignore.sa_mask);
  for (size_t i = 0; i < sizeof group_signals / sizeof group_signals[0]; ++i) {
    sigaction(group_signals[i], &ignore, NULL);
  }

  char byte;
  ssize_t got;
  do {
    got = read(STDIN_FILENO, &byte, 1);
  } while (got < 0 && errno == EINTR);
  /* A word on the lifeline is a calm stand-down; its end without one (or a
   * lifeline that cannot be read) is kestrel-agent's death. */
  if (got > 0) return 0;
  kill(0, SIGKILL);
  return 1;
}
