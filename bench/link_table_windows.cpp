// The link table restarts the program for its rows through posix_spawn: Linux only, as the Return
// table.
#include <cstdio>

#include "bench/link_table.h"

namespace corvala::bench {

bool print_link_table() {
  std::printf("\nLink table: Linux only\n");
  return false;
}

}  // namespace corvala::bench
