#include "proc/group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace proc {

namespace {

constexpr std::chrono::milliseconds kGroupPoll{10};

// The state letter and process group of /proc/<pid>/stat, read raw: the
// command name in parentheses may hold anything, so fields are counted
// from its closing parenthesis.
bool read_stat(const char* pid, char& state, long& pgrp) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto close_paren = text.rfind(')');
  if (close_paren == text.npos || close_paren + 4 > text.size()) return false;
  // ") S ppid pgrp ..."
  char* p = buf + close_paren + 2;
  state = *p;
  p += 2;
  std::strtol(p, &p, 10);   // ppid
  pgrp = std::strtol(p, &p, 10);
  return true;
}

}  // namespace

bool group_has_others(pid_t pgid) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return true;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    if (std::atol(name) == pgid) continue;
    char state = 0;
    long pgrp = 0;
    // Zombies are gone in all but name: their parent only has to reap them.
    if (read_stat(name, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

void kill_group_at(pid_t pgid, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until && group_has_others(pgid)) {
    std::this_thread::sleep_for(kGroupPoll);
  }
  kill(-pgid, SIGKILL);
}

void end_leftovers(pid_t pgid, int first) {
  if (!group_has_others(pgid)) return;
  if (first != 0) {
    kill(-pgid, first);
    kill(-pgid, SIGCONT);  // a stopped member acts on it only once continued
  }
  kill_group_at(pgid, std::chrono::steady_clock::now() + kKillGrace);
}

}  // namespace proc
