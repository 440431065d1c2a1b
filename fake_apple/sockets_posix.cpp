#include "fake_apple/sockets.h"

#include <sys/socket.h>

namespace corvala::testing::detail {

void shut_down_socket(int socket) { ::shutdown(socket, SHUT_RDWR); }

// SO_REUSEADDR only: cpp-httplib's own choice, SO_REUSEPORT, would let two fakes share a port.
void allow_quick_rebind(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace corvala::testing::detail
