#include "sandbox.h"
#include "system_probe.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace e2e {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// Held while making close-on-exec pipes and while spawning, so the two
// steps of cloexec_pipe are never split by a spawn from another thread.
std::mutex& spawn_lock() {
  static std::mutex m;
  return m;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The stand-in engines reach the test server with psql: its directory
// follows the system ones when it lives elsewhere (Homebrew's libpq).
std::string psql_path_tail() {
#ifdef KESTREL_PSQL_DIR
  const std::string dir = KESTREL_PSQL_DIR;
  if (dir != "/usr/bin" && dir != "/bin") return ":" + dir;
#endif
  return "";
}

}  // namespace

Sandbox::Sandbox() {
  root_ = make_temp_root("kestrel-e2e");
  home_ = root_ + "/home";
  bin_ = root_ + "/bin";
  rec_ = root_ + "/rec";
  fs::create_directories(home_);
  fs::create_directories(bin_);
  fs::create_directories(rec_);
  env_["HOME"] = home_;
  env_["PATH"] = bin_ + ":/usr/bin:/bin" + psql_path_tail() + interpreter_path_tail();
  env_["LANG"] = utf8_locale_name();
  env_["KESTREL_NODE"] = "test-node";
  // The run locks and kept reports of this world's runs, apart from every
  // other test's and from the machine's own (/var/tmp).
  env_["KESTREL_RUNTIME_DIR"] = root_ + "/run";
#ifdef KESTREL_PG_BIN
  env_["KESTREL_PG_BIN"] = KESTREL_PG_BIN;  // for tests/pg/*.sh, as the build found it
#endif
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Sandbox::stub(const std::string& name, const std::string& body) {
  stub_at(bin_ + "/" + name, name, body);
}

void Sandbox::stub_at(const std::string& path, const std::string& name,
                      const std::string& body) {
  const std::string d = shell_quote(rec_ + "/" + name);
  const std::string script =
      "#!/bin/sh\n" + shell_quote(KESTREL_RECORDER) + " " + d + " \"$@\"\n" + body + "\n";
  write_file(path, script, 0755);
}

bool Sandbox::ran(const std::string& name) const {
  return fs::exists(rec_ + "/" + name + "/count");
}

int Sandbox::run_count(const std::string& name) const {
  return static_cast<int>(lines(slurp(rec_ + "/" + name + "/count")).size());
}

std::vector<std::string> Sandbox::argv_of(const std::string& name) const {
  return split_nul(slurp(rec_ + "/" + name + "/argv"));
}

std::string Sandbox::stdin_of(const std::string& name) const {
  return slurp(rec_ + "/" + name + "/stdin");
}

std::string Sandbox::cwd_of(const std::string& name) const {
  auto l = lines(slurp(rec_ + "/" + name + "/cwd"));
  return l.empty() ? "" : l.front();
}

std::map<std::string, std::string> Sandbox::env_of(const std::string& name) const {
  std::map<std::string, std::string> out;
  for (const auto& kv : split_nul(slurp(rec_ + "/" + name + "/env"))) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

void Sandbox::write_file(const std::string& path, const std::string& content, int mode) const {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

std::string Sandbox::read_file(const std::string& path) const { return slurp(path); }

void Sandbox::set_env(const std::string& name, const std::string& value) { env_[name] = value; }
void Sandbox::unset_env(const std::string& name) { env_.erase(name); }

std::string Sandbox::agent_binary() { return KESTREL_AGENT_BIN; }
std::string Sandbox::source_dir() { return KESTREL_SOURCE_DIR; }

Result Sandbox::run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                    const std::optional<std::string>& cwd) const {
  return run_program(agent_binary(), args, input, cwd);
}

Result Sandbox::run_program(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::string>& input,
                            const std::optional<std::string>& cwd) const {
  int in[2], out[2], err[2];
  cloexec_pipe(in);
  cloexec_pipe(out);
  cloexec_pipe(err);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, (cwd ? *cwd : root_).c_str());

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env_) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  {
    std::lock_guard<std::mutex> hold(spawn_lock());
    rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + program);

  std::thread writer([fd = in[1], input] {
    if (input) {
      const char* p = input->data();
      std::size_t left = input->size();
      while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });

  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  char buf[65536];
  while (open_fds > 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);  // a hung binary must fail the test, not CI
      break;
    }
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  writer.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string make_temp_root(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
  return fs::canonical(tmpl).string();
}

void cloexec_pipe(int fds[2]) {
  std::lock_guard<std::mutex> hold(spawn_lock());
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) throw std::runtime_error("fcntl failed");
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool wait_for_file(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace e2e

namespace e2e {

std::string Sandbox::state_dir() const {
  return root_ + "/run/kestrel-" + std::to_string(::geteuid());
}

}  // namespace e2e
