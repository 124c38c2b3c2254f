// A loopback TCP relay in front of the test server, for faults a network
// between a node and its ledger server can have. It listens on 127.0.0.1
// (the test server itself listens on its Unix socket only) and forwards
// each connection to the server's socket, byte for byte, until told to
// misbehave:
//
//   stall()              from now on nothing moves, in either direction, on
//                        any connection, new ones included: a black-holed
//                        flow (nothing answers, nothing resets)
//   drop_after(text)     the first message from a client that holds `text`
//                        (an SQL text, as sent) is forwarded; then the
//                        server's answer is thrown away and both sides are
//                        closed: the statement ran, its answer was lost
//   swallow_after(text)  the same, but the client's side stays open and
//                        silent: the answer never comes and nothing resets
//   stall_after(text)    the first message from a client that holds `text`
//                        is forwarded, then everything stalls as with
//                        stall(): the statement runs on the server, and
//                        neither its answer nor anything sent later (a
//                        cancel request, a new connection) gets through
//   refuse_after(text)   the first message from a client that holds `text`
//                        is forwarded and its connection goes on as before,
//                        but from then on new connections are refused as
//                        with refuse(): the statement runs and answers,
//                        while its cancel request and every reconnect fail
//   hold_cancels()       cancel requests (a connection whose first message
//                        is one) are accepted and never forwarded; other
//                        connections are forwarded as before
//   delay(ms)            every chunk waits `ms` before it is forwarded
//   refuse()             new connections are accepted and closed at once,
//                        before a byte is answered: a server restarting
//   heal()               back to plain forwarding for new connections
//
// A fault that names a statement fires once; connections opened after it
// are forwarded normally. Runs on threads of the test process; everything
// stops when the relay is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class Relay {
 public:
  // `socket_path`: the server's Unix socket (DIR/.s.PGSQL.5432).
  explicit Relay(std::string socket_path);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  // `uri` with its host=<socket dir> replaced by this relay's address.
  std::string route(const std::string& uri) const;

  void stall();
  void drop_after(std::string text);
  void swallow_after(std::string text);
  void stall_after(std::string text);
  void refuse_after(std::string text);
  void hold_cancels();
  void delay(std::chrono::milliseconds each);
  void refuse();
  void heal();

  // Whether a fault naming a statement has fired.
  bool fired() const { return fired_; }
  // Connections accepted so far.
  int connections() const { return connections_; }
  // Cancel requests held by hold_cancels().
  int cancels_held() const { return cancels_held_; }

 private:
  enum class Mode { Forward, Stall, DropAfter, SwallowAfter, StallAfter, RefuseAfter, Refuse };
  void accept_loop();
  void pump(int client);

  std::string socket_path_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> fired_{false};
  std::atomic<int> connections_{0};
  std::atomic<long long> delay_ms_{0};
  std::atomic<bool> hold_cancels_{false};
  std::atomic<int> cancels_held_{0};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Forward;
  std::string trigger_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace e2e
