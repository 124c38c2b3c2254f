// The live status line under a run, drawn on standard error from a thread
// of the supervisor's own: what it says comes from the caller's formatter,
// asked once a second and again whenever the terminal's width changes.
//
// The line is drawn only while this process holds the terminal's
// foreground and the run has not been suspended; once the child has
// touched the terminal it is erased for good, so it never covers what the
// child put there. Each draw ends with the cursor parked at the start of
// the line and erases to the end of the screen, so a narrower terminal
// that rewrapped the last line leaves no stale half of it behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace proc {

// The text of the line after `elapsed` on a terminal `columns` wide (0 when
// unknown); it must fit in columns - 1 characters, or be empty.
using StatusText = std::function<std::string(std::chrono::seconds elapsed, unsigned columns)>;

class StatusLine {
 public:
  // Starts drawing when `text` is set and standard error is a terminal;
  // otherwise does nothing at all. The thread inherits the caller's signal
  // mask. A thread that cannot be started costs only the line.
  explicit StatusLine(StatusText text);
  ~StatusLine() { stop(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool active() const { return drawer_.joinable(); }
  // Erases the line and draws nothing until resume().
  void pause();
  void resume();
  // Erases the line and ends the thread; later calls do nothing.
  void stop();

 private:
  void draw_until_stopped();
  void draw_loop();
  void erase_locked();

  StatusText text_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool paused_ = false;
  bool drawn_ = false;
  std::thread drawer_;
};

}  // namespace proc
