/*
 * Lists every process by running ps once and parsing each line into pid, process group and the
 * first letter of its state. live_members and alive each take a fresh snapshot and judge liveness
 * by that letter.
 */
#include "process_table.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

namespace e2e {
namespace {

// Anything but a zombie (Z) or dead (X) entry counts as live.
bool live(const ProcessRow& row) { return row.state != 'Z' && row.state != 'X'; }

}  // namespace

std::vector<ProcessRow> process_table() {
  FILE* ps = ::popen("ps -A -o pid=,pgid=,stat=", "r");
  if (ps == nullptr) throw std::runtime_error("cannot run ps");
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, ps)) > 0;) text.append(buf, n);
  // A nonzero exit status from ps throws instead of returning whatever output was read.
  if (::pclose(ps) != 0) throw std::runtime_error("ps failed");
  std::vector<ProcessRow> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    ProcessRow row;
    std::string stat;
    // A line that does not parse into three fields is skipped.
    if (fields >> row.pid >> row.pgid >> stat) {
      row.state = stat.front();
      rows.push_back(row);
    }
  }
  return rows;
}

std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const ProcessRow& row : process_table()) {
    if (row.pgid == pgid && live(row)) out.push_back(row.pid);
  }
  return out;
}

bool alive(pid_t pid) {
  for (const ProcessRow& row : process_table()) {
    if (row.pid == pid) return live(row);
  }
  return false;
}

}  // namespace e2e
