// A private world for one end-to-end test: a temporary HOME, a bin
// directory at the front of PATH holding stand-in programs that record how
// they were started, and a runner for the built kestrel-agent binary.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Result {
  std::string out;
  std::string err;
  int code = -1;  // exit status; 128 + N when killed by signal N
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }  // root/home
  const std::string& bin() const { return bin_; }    // root/bin, first on PATH
  // Where `work` keeps this user's run locks and kept reports in this
  // world: root/run/kestrel-<uid>.
  std::string state_dir() const;

  // A stand-in program bin/<name> that records its argv, stdin, cwd and
  // environment, then runs `body` (POSIX sh) to produce output and status.
  void stub(const std::string& name, const std::string& body = "");
  // The same stand-in at an explicit path (e.g. $HOME/.local/bin/claude).
  void stub_at(const std::string& path, const std::string& name, const std::string& body = "");

  // What the stand-in <name> recorded on its last run.
  bool ran(const std::string& name) const;
  int run_count(const std::string& name) const;
  std::vector<std::string> argv_of(const std::string& name) const;
  std::string stdin_of(const std::string& name) const;
  std::string cwd_of(const std::string& name) const;
  std::map<std::string, std::string> env_of(const std::string& name) const;

  // Files; parent directories are created. `mode` applies to the file.
  void write_file(const std::string& path, const std::string& content, int mode = 0644) const;
  std::string read_file(const std::string& path) const;

  // Environment of the binary: starts as HOME, PATH (bin, then the system
  // directories, then psql's, bash's and python3's if elsewhere), LANG (a
  // UTF-8 locale the system has: C.UTF-8 where it exists),
  // KESTREL_NODE=test-node, KESTREL_RUNTIME_DIR=root/run and
  // KESTREL_PG_BIN (tests/pg/common.sh).
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);

  // Runs kestrel-agent with `args`; `input` is its standard input (closed
  // at once when absent); `cwd` defaults to root().
  Result run(const std::vector<std::string>& args,
             const std::optional<std::string>& input = std::nullopt,
             const std::optional<std::string>& cwd = std::nullopt) const;

  // Runs any program the same way (used for races and benchmarks).
  Result run_program(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt,
                     const std::optional<std::string>& cwd = std::nullopt) const;

  static std::string agent_binary();
  static std::string source_dir();

 private:
  std::string root_, home_, bin_, rec_;
  std::map<std::string, std::string> env_;
};

// A new directory PREFIX-XXXXXX under the temporary directory ($TMPDIR,
// else /tmp), by its real path: on macOS both lead through a symlink, and
// the binary and its children see resolved paths.
std::string make_temp_root(const std::string& prefix);

// pipe(2) with both ends closed on exec (pipe2 is not everywhere). Made
// while no spawn by Sandbox::run_program is under way, so a child started
// by another thread of this program never inherits the new ends.
void cloexec_pipe(int fds[2]);

// Waits up to 30 s for `path` to exist; false when it never did.
bool wait_for_file(const std::string& path);

// Splits text into lines without the trailing "\n".
std::vector<std::string> lines(const std::string& text);

}  // namespace e2e
