// The world of a `work` end-to-end test: a sandbox whose $KESTREL_LEDGER is
// a real ledger (a file, or a schema on the test server: see on_server()),
// one existing project directory that items point at (by an absolute
// project key), and a `kiln-agent` stand-in to script.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ledger_fixture.h"
#include "sandbox.h"

namespace e2e {

struct WorkWorld {
  Sandbox sb;
  std::string ledger = new_ledger_location(sb.root());
  std::string project = sb.root() + "/proj";

  WorkWorld() {
    move_ledger(ledger);
    sb.write_file(project + "/README", "");
  }

  // Makes a fresh ledger at `location` (a file or a server URI) this
  // world's ledger.
  void move_ledger(const std::string& location) {
    ledger = location;
    create_ledger(ledger);
    sb.set_env("KESTREL_LEDGER", ledger);
  }

  void goal(const std::string& id, Row fields = {}) const {
    fields.emplace("id", id);
    fields.emplace("project_key", project);
    fields.emplace("text", "task of " + id);
    insert_goal(ledger, fields);
  }
  void todo(const std::string& id, Row fields = {}) const {
    fields.emplace("id", id);
    fields.emplace("project_key", project);
    fields.emplace("text", "task of " + id);
    insert_todo(ledger, fields);
  }
  Row goal_row(const std::string& id) const { return read_row(ledger, "project_goals", id); }
  Row todo_row(const std::string& id) const { return read_row(ledger, "project_todos", id); }

  // The stand-in engine: `body` is POSIX sh run after it recorded its call.
  void engine(const std::string& body) { sb.stub("kiln-agent", body); }

  Result work(std::vector<std::string> args) const {
    args.insert(args.begin(), "work");
    return sb.run(args);
  }

  // A line of sh that runs `sql` on the ledger, as `kestrel work done`
  // would from inside the engine.
  std::string sql_line(const std::string& sql) const { return sql_shell_line(ledger, sql); }
};

// How many reports `work` keeps in the world of `sb` (its *.json files).
inline std::size_t kept_reports(const Sandbox& sb) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(sb.state_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    n += it->path().extension() == ".json" ? 1 : 0;
  }
  return n;
}

// A stand-in body that prints one final report line and exits 0.
inline std::string prints(const std::string& json_line, int status = 0) {
  return "cat <<'EOF'\n" + json_line + "\nEOF\nexit " + std::to_string(status);
}

}  // namespace e2e
