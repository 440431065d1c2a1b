/*
 * Installs nothing, so shared start-up code can call it on either platform.
 */
#include "app/termination_signals.h"

namespace corvala {

void quit_main_loop_on_termination_signals() {}

}  // namespace corvala
