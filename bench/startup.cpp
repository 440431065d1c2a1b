// Start-up benchmark: time from process start to the main window's first paint, and the peak
// resident memory, for Corvala and for a bare Qt window with the same widgets; medians of a few
// launches each, taken alternately. Runs on whatever Qt platform the environment selects
// (offscreen when there is no display).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Sample {
  double milliseconds = 0;
  long peak_kib = 0;
};

bool launch(const char* program, Sample& sample) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return false;
  }
  char byte = 0;
  const bool painted = read(pipe_fds[0], &byte, 1) == 1;
  const auto painted_at = std::chrono::steady_clock::now();
  close(pipe_fds[0]);

  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !painted) return false;
  sample.milliseconds = std::chrono::duration<double, std::milli>(painted_at - start).count();
  sample.peak_kib = usage.ru_maxrss;
  return true;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // An empty per-user folder: Corvala starts as on a first run and never asks the keyring.
  char folder[] = "/tmp/corvala-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("APPDATA", folder, 1);

  constexpr int kLaunches = 7;
  const char* programs[] = {CORVALA_PROBE, BARE_PROBE};
  std::vector<double> ms[2];
  std::vector<long> kib[2];
  for (int round = 0; round < kLaunches + 1; ++round) {
    for (int which = 0; which < 2; ++which) {
      Sample sample;
      if (!launch(programs[which], sample)) {
        std::fprintf(stderr, "startup: %s did not paint its window\n", programs[which]);
        return 1;
      }
      if (round == 0) continue;  // warms the file cache for both
      ms[which].push_back(sample.milliseconds);
      kib[which].push_back(sample.peak_kib);
    }
  }
  std::filesystem::remove_all(folder);

  const double corvala_ms = median(ms[0]), bare_ms = median(ms[1]);
  const double corvala_mib = median(kib[0]) / 1024.0, bare_mib = median(kib[1]) / 1024.0;
  std::printf("start-up to first paint (median of %d, platform %s)\n", kLaunches, std::getenv("QT_QPA_PLATFORM")
                                                                                   ? std::getenv("QT_QPA_PLATFORM")
                                                                                   : "default");
  std::printf("  %-12s %8.1f ms  %7.1f MiB peak RSS\n", "Corvala", corvala_ms, corvala_mib);
  std::printf("  %-12s %8.1f ms  %7.1f MiB peak RSS\n", "bare Qt", bare_ms, bare_mib);
  std::printf("  %-12s %8.2f x   %7.2f x\n", "ratio", corvala_ms / bare_ms, corvala_mib / bare_mib);
  return 0;
}
