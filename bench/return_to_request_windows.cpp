// The Return table starts the program again for each ring through posix_spawn and reads /proc: Linux
// only, where the web client is a module whose load it measures.
#include <cstdio>

#include "bench/return_to_request.h"

namespace corvala::bench {

bool print_return_to_request() {
  std::printf("\nReturn table: Linux only (Windows links the web client into the program)\n");
  return false;
}

}  // namespace corvala::bench
