// The real program, ended the way a desktop session ends it (SIGTERM at logout): the main loop
// stops, shutdown seals the session files and the process exits normally.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "storage/settings_store.h"
#include "tests/app/state_file_client.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace corvala::testing {
namespace {

// True once the process has a handler for the signal (the "SigCgt" mask of /proc/PID/status).
bool catches(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return mask & (1ULL << (signal_number - 1));
  }
  return false;
}

using corvala::test::wait_until;

TEST(Termination, SigtermEndsTheProgramNormallyAndSealsTheSessionFiles) {
  const std::string apple_id = "logout@example.com";
  save_config({{"apple_id", apple_id}});
  write_plain_state_files(apple_id);  // as if a request were under way

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char program[] = CORVALA_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  const bool ready = wait_until([&] { return catches(pid, SIGTERM); });
  if (ready) kill(pid, SIGTERM);
  else kill(pid, SIGKILL);
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::filesystem::remove_all(CONFIG_PATH);

  ASSERT_TRUE(ready);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_FALSE(any_plain_state_file(apple_id));
  EXPECT_TRUE(both_sealed_copies(apple_id));
}

}  // namespace
}  // namespace corvala::testing
