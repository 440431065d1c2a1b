#pragma once
#include <string>
#include <vector>

namespace corvala {

// Windows groups the program's windows, its taskbar button, its Start-menu shortcut (which the
// installer gives the same ID) and their jump list under this ID. It is the desktop entry's name.
inline constexpr const wchar_t* APP_USER_MODEL_ID = L"app.corvala.Corvala";

// An entry under "Aufgaben" in the jump list of the taskbar button and the Start-menu entry: it
// starts the program itself with the arguments.
struct TaskbarTask {
  std::wstring title;
  std::wstring arguments;
  std::wstring description;  // the tooltip
};

// The tasks the program offers.
std::vector<TaskbarTask> taskbar_tasks();

// Gives the process its AppUserModelID. First thing at start, before any window exists. Nothing
// outside Windows.
void set_app_user_model_id();

// Writes the jump list's tasks (taskbar_tasks) on a thread of its own, as the shell may take a
// moment; the destructor waits for it. Nothing outside Windows.
class TaskbarTasksUpdate {
 public:
  TaskbarTasksUpdate();
  ~TaskbarTasksUpdate();
  TaskbarTasksUpdate(const TaskbarTasksUpdate&) = delete;
  TaskbarTasksUpdate& operator=(const TaskbarTasksUpdate&) = delete;

 private:
  struct Running;
  Running* running_ = nullptr;
};

}  // namespace corvala
