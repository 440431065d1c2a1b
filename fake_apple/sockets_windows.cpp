/*
 * Implements the same calls on Winsock, whose handles are unsigned SOCKET values. They are cast to
 * int on the way out and back on the way in, so callers hold plain ints as on POSIX. Winsock must
 * already be started in the process, because none of these calls starts it. As on POSIX, the
 * receiver of a socket has to end it with close_socket.
 */
#include "fake_apple/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace corvala::testing::detail {
namespace {

SOCKET native(int socket) { return static_cast<SOCKET>(socket); }

bool loopback_address(const char* address, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<u_short>(port));
  return ::inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

// INVALID_SOCKET is mapped by hand so that callers can test for a negative result on either
// platform.
int as_int(SOCKET socket) { return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket); }

}  // namespace

void shut_down_socket(int socket) { ::shutdown(native(socket), SD_BOTH); }

// Windows rebinds a port in TIME_WAIT without help; SO_EXCLUSIVEADDRUSE keeps every other socket
// off it (SO_REUSEADDR here would let another program take the port over).
void allow_quick_rebind(int socket) {
  BOOL yes = TRUE;
  ::setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void send_without_delay(int socket) {
  BOOL yes = TRUE;
  ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

int listen_on(const char* address, int port) {
  sockaddr_in where{};
  if (!loopback_address(address, port, where)) return -1;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return -1;
  // Exclusive use must be set before bind to have an effect on it.
  allow_quick_rebind(as_int(listener));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 64) != 0) {
    ::closesocket(listener);
    return -1;
  }
  return as_int(listener);
}

int accept_from(int listener) { return as_int(::accept(native(listener), nullptr, nullptr)); }

int connect_to(const char* address, int port) {
  sockaddr_in where{};
  if (!loopback_address(address, port, where)) return -1;
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return -1;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    ::closesocket(socket);
    return -1;
  }
  return as_int(socket);
}

bool readable_within(int socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD watched{native(socket), POLLRDNORM, 0};
  // A timeout gives 0 and a failure SOCKET_ERROR, so comparing with 1 turns both into false.
  return ::WSAPoll(&watched, 1, static_cast<INT>(timeout.count())) == 1;
}

long receive_some(int socket, char* buffer, std::size_t size) {
  // recv takes an int length, so a request above 2^30 bytes is cut to that; the caller just sees a
  // shorter read.
  const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  return ::recv(native(socket), buffer, chunk, 0);
}

bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // The length is an int here too: a view of 2.5 GiB needs at least three sends of at most 1
    // GiB.
    const int chunk = bytes.size() > 1u << 30 ? 1 << 30 : static_cast<int>(bytes.size());
    const int sent = ::send(native(socket), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) return false;
    // Drops what was accepted, which may be less than the chunk offered.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void end_sending(int socket) { ::shutdown(native(socket), SD_SEND); }

void close_socket(int socket) { ::closesocket(native(socket)); }

}  // namespace corvala::testing::detail
