// This process's controlling terminal during one child run, handled as a
// careful shell handles it for a job. kestrel-agent keeps the foreground,
// so the terminal's Ctrl-C, Ctrl-\ and Ctrl-Z reach it (and a pager in the
// same pipeline keeps running); the child's group, a background group,
// gets the terminal only when it stops for it (SIGTTIN on a read, SIGTTOU
// on a write with `tostop` or a change of modes), and gives it back when
// the run ends or is suspended.
//
// Modes are written with care: `tostop` is set for a run that draws a
// status line, so that a child's write to the terminal stops it and is
// noticed, and only that bit is cleared again afterwards; the modes saved
// at a hand-over are put back only when the child held the terminal.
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
  // which every call below does nothing.
  static Terminal controlling();

  Terminal() = default;
  ~Terminal() { finish(); }
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool present() const { return tty_.valid(); }
  // Whether our process group is the terminal's foreground group.
  bool ours() const;
  // Whether the child's group holds it.
  bool lent() const { return lent_; }

  // Sets `tostop` when it is clear and we hold the foreground; remembered,
  // so that only this bit is cleared again by release_tostop().
  void hold_tostop();
  void release_tostop();

  // Makes `pgid` the foreground group, with the modes it had when it was
  // last suspended. The caller continues the group.
  void lend_to(pid_t pgid);
  // Our group in the foreground again, with the modes saved at the
  // hand-over put back; the child's modes are kept for the next lend_to.
  void take_back();

  // Ends the run's use: the terminal back, `tostop` as it was. Idempotent.
  void finish();

 private:
  UniqueFd tty_;
  bool lent_ = false;
  bool set_tostop_ = false;
  bool have_modes_ = false;
  termios modes_{};        // ours, saved at the hand-over
  bool have_child_modes_ = false;
  termios child_modes_{};  // the child's, saved when it was suspended
};

}  // namespace proc
