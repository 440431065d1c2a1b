#include "app/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace corvala {

void harden_process() {
  // Soft and hard limit: nothing loaded later can raise it again.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Not dumpable: no core file either way, and processes of the same user may neither ptrace this
  // one nor read its /proc/PID/mem, environ or maps.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace corvala
