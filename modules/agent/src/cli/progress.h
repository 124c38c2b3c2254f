// The live "still running" line a person sees on a terminal while a verb's
// child runs. It belongs to the verbs, not to the supervisor: the verb owns
// one for the length of the child run, and when standard error is not a
// terminal it writes nothing at all, so scripts see the same bytes as ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace cli {

// One update of the line, to be written as is: back to the start of the
// line, the text, the rest of the line erased. `columns` is the terminal's
// width (0 when unknown); a text that would not fit is shortened, and when
// even the shortest form would wrap the update only erases, because a
// wrapped line could not be erased from where the cursor is.
std::string progress_update(std::chrono::seconds elapsed, std::chrono::seconds deadline,
                            unsigned columns);

// "42s", "1m05s", "2h00m09s".
std::string short_duration(std::chrono::seconds d);

// Draws the line below the header on standard error, redrawn at every whole
// second since construction, from a thread of its own; stop() (or the
// destructor) erases it and leaves the cursor at the start of that empty
// line, so whatever is printed next lands where the header left off.
//
// Active only when `err` is the process's standard error, that is a
// terminal whose foreground job this process is, and TERM is set and not
// "dumb"; otherwise it starts no thread and writes nothing.
class LiveProgress {
 public:
  LiveProgress(const std::ostream& err, std::chrono::seconds deadline);
  ~LiveProgress();
  LiveProgress(const LiveProgress&) = delete;
  LiveProgress& operator=(const LiveProgress&) = delete;

  // Erases the line and ends the thread; later calls do nothing.
  void stop();

 private:
  void draw_until_stopped();

  std::chrono::seconds deadline_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread drawer_;
};

}  // namespace cli
