/*
 * Implements the socket calls on POSIX, where a descriptor is already an int and passes straight
 * through. Addresses are parsed as IPv4 text before a socket is made, so a bad address costs no
 * descriptor. A listener from listen_on yields connections through accept_from, while connect_to
 * makes outgoing ones. No descriptor is remembered here: whoever receives one must end it with
 * close_socket.
 */
#include "fake_apple/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvala::testing::detail {
namespace {

bool loopback_address(const char* address, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

}  // namespace

void shut_down_socket(int socket) { ::shutdown(socket, SHUT_RDWR); }

// SO_REUSEADDR only: cpp-httplib's own choice, SO_REUSEPORT, would let two fakes share a port.
void allow_quick_rebind(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void send_without_delay(int socket) {
  int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int listen_on(const char* address, int port) {
  sockaddr_in where{};
  if (!loopback_address(address, port, where)) return -1;
  // SOCK_CLOEXEC keeps the descriptor out of programs the process may exec; an inherited copy
  // would hold the port.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  // Has to precede bind, which is where the option is consulted.
  allow_quick_rebind(listener);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 64) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

int accept_from(int listener) {
  for (;;) {
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // EINTR means a signal broke the wait, not that the listener failed, so the call is repeated.
    if (socket >= 0 || errno != EINTR) return socket;
  }
}

int connect_to(const char* address, int port) {
  sockaddr_in where{};
  if (!loopback_address(address, port, where)) return -1;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

bool readable_within(int socket, std::chrono::milliseconds timeout) {
  pollfd watched{socket, POLLIN, 0};
  // A timeout (0) and a failure (-1) both read as false.
  return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1;
}

long receive_some(int socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(socket, buffer, size, 0);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the process.
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A send may take part of the data: after 3 of 10 bytes, the remaining 7 go in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void end_sending(int socket) { ::shutdown(socket, SHUT_WR); }

void close_socket(int socket) { ::close(socket); }

}  // namespace corvala::testing::detail
