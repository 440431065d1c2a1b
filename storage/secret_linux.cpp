/*
 * Zeroes memory on Linux; an empty buffer, whose pointer may be null, is skipped.
 */
#include "storage/secret.h"

#include <string.h>

namespace corvala {

void wipe(void* data, std::size_t size) noexcept {
  if (size > 0) explicit_bzero(data, size);
}

}  // namespace corvala
