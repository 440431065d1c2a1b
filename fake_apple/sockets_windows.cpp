#include "fake_apple/sockets.h"

#include <winsock2.h>

namespace corvala::testing::detail {

void shut_down_socket(int socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

// Windows rebinds a port in TIME_WAIT without help; SO_EXCLUSIVEADDRUSE keeps every other socket
// off it (SO_REUSEADDR here would let another program take the port over).
void allow_quick_rebind(int socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

}  // namespace corvala::testing::detail
