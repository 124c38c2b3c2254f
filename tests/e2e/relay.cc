#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <utility>
#include <string_view>

namespace e2e {
namespace {

constexpr int kTurnMs = 50;

// Only the relay's own threads write to its sockets, and they run with
// SIGPIPE blocked (accept_loop): a peer gone mid-write then fails the send
// with EPIPE instead of killing the suite. A SIGPIPE raised by a thread's
// own write stays pending on that thread and is dropped when it ends.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Relay::Relay(std::string socket_path) : socket_path_(std::move(socket_path)) {
  // SOCK_CLOEXEC is not on macOS: the flag is set right after, before any
  // child of the test is started.
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ >= 0) ::fcntl(listener_, F_SETFD, FD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
  stopping_ = true;
  acceptor_.join();
  // Joined without the lock, which the pumps take on every turn.
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    pumps.swap(threads_);
  }
  for (std::thread& t : pumps) t.join();
  ::close(listener_);
}

std::string Relay::route(const std::string& uri) const {
  static const std::regex host("host=[^&]*");
  return std::regex_replace(uri, host, "host=127.0.0.1&port=" + std::to_string(port_),
                            std::regex_constants::format_first_only);
}

void Relay::stall() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Stall;
}

void Relay::drop_after(std::string text) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::DropAfter;
  trigger_ = std::move(text);
  fired_ = false;
}

void Relay::swallow_after(std::string text) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::SwallowAfter;
  trigger_ = std::move(text);
  fired_ = false;
}

void Relay::stall_after(std::string text) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::StallAfter;
  trigger_ = std::move(text);
  fired_ = false;
}

void Relay::refuse_after(std::string text) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::RefuseAfter;
  trigger_ = std::move(text);
  fired_ = false;
}

void Relay::hold_cancels() { hold_cancels_ = true; }

void Relay::delay(std::chrono::milliseconds each) { delay_ms_ = each.count(); }

void Relay::refuse() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Refuse;
}

void Relay::heal() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Forward;
  delay_ms_ = 0;
  hold_cancels_ = false;
}

void Relay::accept_loop() {
  // The pumps started from here inherit the mask (see write_all).
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!stopping_) {
    pollfd fd{listener_, POLLIN, 0};
    if (::poll(&fd, 1, kTurnMs) <= 0) continue;
    // accept4 is Linux's; the moment between accept and FD_CLOEXEC only
    // matters to a child started in it, and the tests start theirs on the
    // main thread after the relay is listening.
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    ::fcntl(client, F_SETFD, FD_CLOEXEC);
    ++connections_;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client] { pump(client); });
  }
}

void Relay::pump(int client) {
  bool refused;
  {
    std::lock_guard lock(mutex_);
    refused = mode_ == Mode::Refuse;
  }
  const int server = refused ? -1 : connect_unix(socket_path_);
  if (server < 0) {
    ::close(client);
    return;
  }
  // What this one connection does once a fault fired on it.
  enum class Fate { Forward, Drop, Swallow } fate = Fate::Forward;
  bool first_message = true;
  char buf[65536];
  while (!stopping_) {
    Mode mode;
    std::string trigger;
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
      trigger = trigger_;
    }
    if (mode == Mode::Stall && fate == Fate::Forward) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, kTurnMs) <= 0) continue;
    // The fault as it stands now, not as it stood before the wait: a test
    // may set it just before its statement goes out.
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
      trigger = trigger_;
    }
    if (mode == Mode::Stall && fate == Fate::Forward) continue;
    bool closed = false;
    for (int side = 0; side < 2 && !closed; ++side) {
      if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[side].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      // Once doomed, a connection passes nothing more either way.
      if (fate != Fate::Forward) continue;
      const bool from_client = side == 0;
      // A CancelRequest: length 16, then the code 80877102.
      static constexpr unsigned char kCancel[] = {0, 0, 0, 16, 0x04, 0xD2, 0x16, 0x2E};
      if (from_client && std::exchange(first_message, false) && hold_cancels_ && n >= 8 &&
          std::memcmp(buf, kCancel, sizeof kCancel) == 0) {
        ++cancels_held_;
        fate = Fate::Swallow;
        continue;
      }
      if (from_client &&
          (mode == Mode::DropAfter || mode == Mode::SwallowAfter || mode == Mode::StallAfter ||
           mode == Mode::RefuseAfter) &&
          std::string_view(buf, static_cast<std::size_t>(n)).find(trigger) !=
              std::string_view::npos) {
        bool first = false;
        {
          std::lock_guard lock(mutex_);
          if (mode_ == mode && !fired_) {
            fired_ = true;
            mode_ = mode == Mode::StallAfter     ? Mode::Stall
                    : mode == Mode::RefuseAfter ? Mode::Refuse
                                                : Mode::Forward;
            first = true;
          }
        }
        if (first && (mode == Mode::DropAfter || mode == Mode::SwallowAfter)) {
          fate = mode == Mode::DropAfter ? Fate::Drop : Fate::Swallow;
        }
      }
      if (const long long ms = delay_ms_; ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      if (!write_all(from_client ? server : client, buf, static_cast<std::size_t>(n))) {
        closed = true;
      }
      if (fate == Fate::Drop) {
        // Give the server the time to run and commit it, throw its
        // answer away, and cut both sides.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        closed = true;
      }
    }
    if (closed) break;
  }
  ::close(server);
  ::close(client);
}

}  // namespace e2e
