// Taskbar tasks are Windows' own; a Linux desktop takes the actions of the desktop entry instead.
#include "app/taskbar_tasks.h"

namespace corvala {

struct TaskbarTasksUpdate::Running {};

void set_app_user_model_id() {}
TaskbarTasksUpdate::TaskbarTasksUpdate() = default;
TaskbarTasksUpdate::~TaskbarTasksUpdate() = default;

}  // namespace corvala
