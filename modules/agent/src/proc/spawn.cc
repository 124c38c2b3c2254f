#include "proc/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "kestrel_platform.h"
#include "proc/spawn_plan.h"
#include "util/pipe.h"
#include "util/program_search.h"
#include "util/sys.h"

extern char** environ;

namespace proc {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Our ends must not sit on 0, 1 or 2: when this process was started with a
// standard stream closed, the child's dup2 onto those numbers would
// otherwise clobber one pipe with another.
std::expected<UniqueFd, int> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

// Close-on-exec, so that no other child we start inherits these ends and
// keeps a pipe open behind our back.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (const int err = util::cloexec_pipe(fds); err != 0) return std::unexpected(err);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto r = above_stdio(std::move(read_end));
  if (!r) return std::unexpected(r.error());
  auto w = above_stdio(std::move(write_end));
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

int configure(SpawnPlan& plan, const Pipe& in, const Pipe& out, const Pipe& err,
              const UniqueFd& dir, pid_t pgid) {
  int rc = posix_spawn_file_actions_adddup2(&plan.actions, in.read.get(), STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&plan.actions, out.write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&plan.actions, err.write.get(), STDERR_FILENO);
  if (rc == 0 && dir.valid()) rc = posix_spawn_file_actions_addfchdir_np(&plan.actions, dir.get());
  if (rc != 0) return rc;

  // The run's own group, so a deadline or an interrupt reaches whatever the
  // child starts (wrappers, launchers) and not only the child. We ignore
  // SIGPIPE and may have signals blocked; the child starts clean.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTTOU);
  // Job control works for the child even when we were started with these
  // ignored: a read from the terminal stops it (and it is handed the
  // terminal) instead of failing, and Ctrl-Z stops it.
  sigaddset(&defaults, SIGTTIN);
  sigaddset(&defaults, SIGTSTP);
  sigset_t none;
  sigemptyset(&none);
  rc = posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&plan.attr, pgid);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&plan.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&plan.attr, &none);
  return rc;
}

// Errors after which execvp moves on to the next directory of PATH.
bool try_next_directory(int err) {
  switch (err) {
    case EACCES: case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  ptrs.reserve(texts.size() + 1);
  for (std::string& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// The working directory, opened for the child to change into. O_PATH
// needs no permission beyond search, as `cd` does; without it the
// directory must also be readable.
UniqueFd open_directory(const std::string& path) {
#if KESTREL_HAVE_O_PATH
  return UniqueFd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#else
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
}

// Started but unwatchable: the child goes at once, so that nothing runs
// that no one waits for.
int abandon(pid_t pid, int err) {
  kill(pid, SIGKILL);
  reap(pid);
  return err;
}

std::string search_path_for(const Command& cmd) {
  if (auto it = cmd.env.find("PATH"); it != cmd.env.end()) return it->second;
  if (auto path = util::env_raw("PATH")) return *path;
  return "/bin:/usr/bin";  // execvp's fallback when PATH is unset
}

}  // namespace

std::optional<std::string> nul_refusal(const Command& cmd) {
  const auto has_nul = [](std::string_view text) { return text.find('\0') != text.npos; };
  const auto refuse = [](std::string what) {
    return what + " holds a NUL byte, which would cut it short — remove the NUL";
  };
  if (has_nul(cmd.program)) return refuse("the program name");
  for (std::size_t i = 0; i < cmd.args.size(); ++i) {
    if (has_nul(cmd.args[i])) return refuse("argument " + std::to_string(i + 1));
  }
  if (cmd.cwd && has_nul(*cmd.cwd)) return refuse("the working directory");
  for (const auto& [name, value] : cmd.env) {
    if (has_nul(name) || has_nul(value)) return refuse("$" + name.substr(0, name.find('\0')));
  }
  for (const std::string& name : cmd.env_remove) {
    if (has_nul(name)) return refuse("a variable name to remove");
  }
  return std::nullopt;
}

std::vector<std::string> child_environment(const char* const* inherited,
                                           const std::vector<std::string>& remove,
                                           const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (const char* const* entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    const bool removed = std::find(remove.begin(), remove.end(), name) != remove.end();
    if (!removed && !set.contains(name)) out.emplace_back(text);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> program_candidates(const std::string& program,
                                            const std::string& search_path) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {util::absolute_path(program)};
  std::vector<std::string> out;
  for (const std::string_view dir : util::split_search_path(search_path)) {
    out.push_back(util::absolute_path(util::path_join(dir.empty() ? "." : dir, program)));
  }
  return out;
}

std::expected<Child, int> spawn_child(const Command& cmd, pid_t pgid) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  // Opened here rather than changed into by the child, so that a bad
  // directory is told apart from a missing program.
  UniqueFd dir;
  if (cmd.cwd) {
    UniqueFd opened = open_directory(*cmd.cwd);
    if (!opened.valid()) return std::unexpected(errno);
    auto moved = above_stdio(std::move(opened));
    if (!moved) return std::unexpected(moved.error());
    dir = std::move(*moved);
  }

  SpawnPlan plan;
  if (const int rc = configure(plan, *in, *out, *err, dir, pgid); rc != 0) return std::unexpected(rc);

  std::vector<std::string> argv_texts{cmd.program};
  argv_texts.insert(argv_texts.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_texts = child_environment(environ, cmd.env_remove, cmd.env);
  const std::vector<char*> argv = null_terminated(argv_texts);
  const std::vector<char*> envp = null_terminated(env_texts);

  // glibc's posix_spawn reports a failed exec (and a failed fchdir) as its
  // result, so each candidate is tried the way execvp would.
  int failure = ENOENT;
  bool denied = false;
  for (const std::string& path : program_candidates(cmd.program, search_path_for(cmd))) {
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, argv.data(),
                               envp.data());
    if (rc == 0) {
      auto watch = ExitWatch::open(pid);
      if (!watch) return std::unexpected(abandon(pid, watch.error()));
      return Child{pid, std::move(*watch), std::move(in->write), std::move(out->read),
                   std::move(err->read)};
    }
    failure = rc;
    if (!try_next_directory(rc)) return std::unexpected(rc);
    denied = denied || rc == EACCES;
  }
  return std::unexpected(denied ? EACCES : failure);
}

}  // namespace proc
