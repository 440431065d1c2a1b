/*
 * Spawns a probe process for each set of closed descriptors, since closing them in the test itself
 * would cut off its own output. The probe tries its streams and answers through its exit status,
 * where 0 means that every step succeeded.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

namespace corvala::testing {
namespace {

// Starts the probe with the given standard descriptors closed and returns its exit status.
int run_probe_with_closed(std::initializer_list<int> closed) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  char path[] = STD_STREAMS_PROBE;
  char* argv[] = {path, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Adding 100 keeps death by a signal apart from the probe's own codes 10 to 15: signal 11 gives
  // 111.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(StdStreams, ClosedDescriptorsAreBoundToTheNullDevice) {
  EXPECT_EQ(run_probe_with_closed({0, 1, 2}), 0);
  EXPECT_EQ(run_probe_with_closed({1}), 0);
  EXPECT_EQ(run_probe_with_closed({0, 2}), 0);
}

TEST(StdStreams, ConnectedDescriptorsAreLeftAlone) {
  EXPECT_EQ(run_probe_with_closed({}), 0);
}

}  // namespace
}  // namespace corvala::testing
