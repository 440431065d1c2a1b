/*
 * One entry point serves two processes, told apart by the marker variable. Without the marker, the
 * process is the parent: it makes the folder, arranges its signals, spawns the same executable,
 * waits, cleans up and exits without returning. With it, the process only compares its paths with
 * the folder and goes on into the program. The handler and the parent's normal flow share
 * child_pid.
 */
#include "sandbox/throwaway_appdata.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "storage/session_vault.h"
#include "storage/settings_store.h"

extern char** environ;

namespace corvala::sandbox {
namespace {

// Set in the child only: the folder its parent made and will remove.
constexpr const char* kMarker = "CORVALA_SANDBOX_APPDATA";

volatile sig_atomic_t child_pid = 0;

// The child gets the signals that would otherwise end the parent before it could clean up.
void forward_signal(int signal_number) {
  // The test for a positive id matters: kill with 0 would signal the parent's whole process group.
  if (child_pid > 0) kill(child_pid, signal_number);
}

// Compares names only, without resolving links. Against /tmp/a, /tmp/a/x gives "x" and passes,
// while /tmp/b gives "../b" and fails; an empty result means no relative path exists.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "corvala-sandbox: %s\n", what);
  std::exit(1);
}

void check_child_paths(const char* folder) {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || std::string(appdata) != folder || !lies_in(CONFIG_PATH, folder) || !lies_in(SESSION_DIR, folder))
    fail("the temporary settings folder is not in use; stopping rather than touch real settings");
}

}  // namespace

void run_in_throwaway_appdata(char** argv) {
  if (const char* folder = std::getenv(kMarker)) return check_child_paths(folder);

  std::string pattern = (std::filesystem::temp_directory_path() / "corvala-sandbox.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) fail("cannot create a temporary settings folder");
  const std::string folder = pattern;
  setenv("APPDATA", folder.c_str(), 1);
  setenv(kMarker, folder.c_str(), 1);

  // Ctrl+C in the terminal reaches the child as well; the parent stays to clean up.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);

  // Held back until the child's id is known, so none is lost in between.
  sigset_t forwarded, previous;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGTERM);
  sigaddset(&forwarded, SIGHUP);
  sigprocmask(SIG_BLOCK, &forwarded, &previous);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so without this reset Ctrl+C would not end the
  // child.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &previous);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned == 0) child_pid = pid;
  // A signal that arrived while blocked is delivered here, when child_pid is already set.
  sigprocmask(SIG_SETMASK, &previous, nullptr);

  int status = 1;
  if (spawned == 0) {
    int wait_status = 0;
    // A forwarded signal can interrupt the wait, which must then resume.
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: a child ended by SIGTERM (15) gives 143.
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  } else {
    std::fprintf(stderr, "corvala-sandbox: cannot start: %s\n", std::generic_category().message(spawned).c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::exit(status);
}

}  // namespace corvala::sandbox
