#pragma once
// What the Linux storage code shares for its cryptography: libgcrypt, set up once, and the kernel's
// random pool.
#include <cstddef>

namespace corvala {

// Tells libgcrypt, once per process, which version it serves. Its secure-memory pool stays off:
// the callers wipe what they held themselves.
bool gcrypt_ready();

// Fills data from the kernel's random pool, as keys, nonces and exponents need it.
bool random_bytes(unsigned char* data, std::size_t size);

}  // namespace corvala
