// This process's controlling terminal during one child run, handled as a
// careful shell handles it for a job. kestrel-agent keeps the foreground,
// so the terminal's Ctrl-C, Ctrl-\ and Ctrl-Z reach it (and a pager in the
// same pipeline keeps running); the child's group, a background group,
// gets the terminal only when it stops for it (SIGTTIN on a read, SIGTTOU
// on a write with `tostop` or a change of modes), and gives it back when
// the run ends or is suspended.
//
// Who holds the terminal is always asked of the terminal, never
// remembered: a shell moves the foreground when any member of our job
// stops (an outside `kill -STOP`, a pager in our pipeline that touched the
// terminal while the child held it), and an engine that ignores SIGTTOU
// can take the foreground without stopping for it. So the terminal is
// handed only from our own foreground, taken back only from the child's
// group, and never taken from anyone else (the shell, after `bg`).
//
// Modes are written with care: `tostop` is set for a run that draws a
// status line, so that a child's write to the terminal stops it and is
// noticed, and only that bit is cleared again afterwards; the modes saved
// when the child got the terminal (at the start, for one that took it
// unasked) are put back only when the child has held the terminal.
//
// The calling thread must block SIGTTOU: taking the terminal back happens
// from the background.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include "proc/unique_fd.h"

namespace proc {

class Terminal {
 public:
  // The controlling terminal when there is one, else an absent one on
  // which every call below does nothing. Its modes now are the ones a
  // child that takes the terminal unasked leaves behind it.
  static Terminal controlling();

  Terminal() = default;
  // Every way out of a run clears the `tostop` it set.
  ~Terminal() { release_tostop(); }
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool present() const { return tty_.valid(); }
  // Whether our process group is the terminal's foreground group.
  bool ours() const;
  // Whether the process group `pgid` is; noted when it is, so that the end
  // of the run puts back the modes it may have changed.
  bool held_by(pid_t pgid);

  // Sets `tostop` when it is clear and we hold the foreground; remembered,
  // so that only this bit is cleared again by release_tostop().
  void hold_tostop();
  void release_tostop();

  // From our foreground only: makes `pgid` the foreground group, with the
  // modes it had when it was last taken back. Returns whether `pgid` holds
  // the terminal now; the caller continues the group only then.
  bool lend_to(pid_t pgid);
  // When `pgid` holds the terminal: our group in the foreground again,
  // with the saved modes put back; the child's modes are kept for the next
  // lend_to. Returns whether it did.
  bool take_back(pid_t pgid);

  // Ends the run's use: the terminal back from `pgid` when it holds it,
  // the saved modes back when `pgid` has held it and we hold the
  // foreground, `tostop` as it was.
  void finish(pid_t pgid);

 private:
  void restore_saved();

  UniqueFd tty_;
  bool set_tostop_ = false;
  bool child_had_it_ = false;  // the child's group was seen holding it
  bool have_modes_ = false;
  termios modes_{};        // ours: at the start, then at each hand-over
  bool have_child_modes_ = false;
  termios child_modes_{};  // the child's, saved when it was taken back
};

}  // namespace proc
