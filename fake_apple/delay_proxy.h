#pragma once
// A slow link in front of the fake Apple: a TCP relay that holds every byte for a fixed time in each
// direction, and a new connection's first bytes for one round trip more, as the TCP handshake costs
// that on a real link (the kernel completes the loopback connect at once; the client's first bytes
// then wait here until the handshake would have ended). A TLS handshake, then, costs one round trip
// more, and each request one.
//
// It listens on the fake's port number at another loopback address (127.0.0.2 or the next free one),
// so the URLs the fake hands out (with their port) reach it once the host names resolve there:
//   DelayProxy link(fake.port(), std::chrono::milliseconds(25));
//   web::Endpoints endpoints = link.endpoints_for(fake.endpoints());
//
// Bounded: at most kMaxConnections at once (more are closed at once), at most kMaxQueued bytes held
// per direction (the sender then waits), every wait a short poll. Destroying it cuts every
// connection and joins every thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "icloud/web/endpoints.h"

namespace corvala::testing {

class DelayProxy {
 public:
  static constexpr int kMaxConnections = 32;
  static constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

  // Relays to 127.0.0.1:port. Throws std::runtime_error when no loopback address has the port free.
  DelayProxy(int port, std::chrono::milliseconds one_way);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  const std::string& address() const { return address_; }
  std::chrono::milliseconds round_trip() const { return 2 * one_way_; }
  // The same endpoints with every host resolved to this proxy.
  web::Endpoints endpoints_for(web::Endpoints endpoints) const;
  // Connections accepted so far.
  int connections() const { return accepted_; }

 private:
  struct Link;
  void accept_loop();
  void relay(int client);

  const int port_;
  const std::chrono::milliseconds one_way_;
  std::string address_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::list<std::unique_ptr<Link>> links_;  // the acceptor's own until it has ended
  std::thread acceptor_;
};

}  // namespace corvala::testing
