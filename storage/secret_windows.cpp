/*
 * Clears memory with SecureZeroMemory, whose writes the optimizer may not drop.
 */
#include "storage/secret.h"

#include <windows.h>

namespace corvala {

void wipe(void* data, std::size_t size) noexcept {
  if (size > 0) SecureZeroMemory(data, size);
}

}  // namespace corvala
