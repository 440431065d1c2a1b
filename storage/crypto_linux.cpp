/*
 * Sets up libgcrypt a single time and draws random bytes from the kernel, each reporting failure
 * as false.
 */
#include "storage/crypto_linux.h"

#include <cerrno>

#include <gcrypt.h>
#include <sys/random.h>

namespace corvala {

bool gcrypt_ready() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

bool random_bytes(unsigned char* data, std::size_t size) {
  while (size > 0) {
    // May deliver fewer bytes than asked, so the loop continues behind what has arrived.
    const ssize_t got = getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace corvala
