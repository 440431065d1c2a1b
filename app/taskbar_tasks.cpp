/*
 * Builds the fixed one-entry task list that write_jump_list adds entry by entry.
 */
#include "app/taskbar_tasks.h"

namespace corvala {

std::vector<TaskbarTask> taskbar_tasks() {
  return {{L"Signalton spielen", L"--ring",
           L"Lässt das gewählte Gerät seinen Signalton abspielen, ohne das Fenster zu öffnen"}};
}

}  // namespace corvala
