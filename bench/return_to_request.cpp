/*
 * Times how long a Return key press takes to reach the fake Apple, as a first request and as
 * playSound, for four ways of starting the program. One probe run signs in and leaves its state
 * behind; then each round starts a new probe per row. A polling thread and the fake's hook note
 * the arrivals in this process, and the Return moment comes from the probe's output. The two can
 * be subtracted because both processes read the same monotonic clock.
 */
#include "bench/return_to_request.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/return_probe_process.h"
#include "fake_apple/endpoints_argument.h"
#include "fake_apple/fake_icloud.h"
#include "sandbox/demo_account.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"

namespace corvala::bench {
namespace {

constexpr int kRuns = 9;
// The user presses Return this long after the window appears; a person is not faster.
constexpr int kReturnAfterPaintMs = 400;

struct Row {
  const char* label;
  const char* mode;
  // The first can end up shorter than the second, or empty, since a request sent before Return
  // adds nothing to it.
  std::vector<double> to_first_request_ms, to_play_sound_ms;
  int loaded_before_return = 0;
  int requests = 0;
};

// Sorts its own copy. Nine values give index 4, the middle one; an even number gives the upper of
// the two middle ones. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

bool print_return_to_request() {
  std::atomic<long long> play_sound_ns{0};  // before the fake, whose hook sets it
  testing::FakeICloud fake;
  fake.enrol(sandbox::demo_account());
  const std::string endpoints = testing::endpoints_argument(fake.endpoints());

  // The probes' own settings folder; their paths are fixed from APPDATA when they start.
  const auto folder = std::filesystem::temp_directory_path() / ("corvala-return-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const char* old_appdata = std::getenv("APPDATA");
  // Copied because a later setenv may invalidate what getenv returned; the old pointer then only
  // tells whether the variable was set.
  const std::string saved_appdata = old_appdata ? old_appdata : "";
  setenv("APPDATA", folder.c_str(), 1);
  auto clean_up = [&] {
    delete_password(KEYRING_SERVICE, sandbox::kDemoAppleId);
    if (old_appdata) setenv("APPDATA", saved_appdata.c_str(), 1); else unsetenv("APPDATA");
    std::filesystem::remove_all(folder);
  };
  if (run_probe({"--set-up", endpoints}) != "set up\n") {
    std::printf("\nReturn table skipped: the first sign-in failed; run inside a Secret Service session "
                "(scripts/with-test-session build/bench/ring_bench)\n");
    clean_up();
    return false;
  }

  fake.on_play_sound([&](const testing::PlaySoundCall&) {
    long long expected = 0;
    // Keeps the first playSound of a run: the exchange succeeds only while the value is 0, which
    // the loop restores before each probe.
    play_sound_ns.compare_exchange_strong(expected, monotonic_ns());
  });

  std::vector<Row> rows = {{"module loaded ahead, no warm-up", "prefetch", {}, {}, 0, 0},
                           {"module loaded at the ring", "on-demand", {}, {}, 0, 0},
                           {"warm-up finished, then Return", "warm-up", {}, {}, 0, 0},
                           {"warm-up under way at Return", "warm-up-pending", {}, {}, 0, 0}};
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pause_us(50'000, 150'000);
  bool ok = true;
  // Ten rounds for nine counted ones. The rows take turns within a round, so a slow drift of the
  // machine's speed touches them all.
  for (int round = 0; round < kRuns + 1 && ok; ++round) {
    for (auto& row : rows) {
      usleep(static_cast<useconds_t>(pause_us(random)));
      fake.reset_counters();
      play_sound_ns = 0;
      // The fake counts a request as it arrives; this notes when the first one did.
      std::atomic<bool> stop{false};
      std::atomic<long long> first_request_ns{0};
      std::thread watcher([&] {
        while (!stop && fake.total_requests() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        // When stopped before it saw a request, the watcher leaves 0, which the check after the
        // run treats as a failure.
        if (!stop) first_request_ns = monotonic_ns();
      });
      const std::string output = run_probe({"--ring", endpoints, row.mode, std::to_string(kReturnAfterPaintMs)});
      stop = true;
      // Joined before its result is read and before the atomics it refers to go out of scope.
      watcher.join();
      std::istringstream words(output);
      std::string word;
      long long return_ns = 0;
      int loaded = 0;
      // From "return 5000000 loaded 1 warmed 0" this takes 5000000 and 1 and leaves the rest
      // unread.
      words >> word >> return_ns >> word >> loaded;
      if (output.rfind("return ", 0) != 0 || !first_request_ns || !play_sound_ns) {
        std::printf("\nReturn table: the ring failed (%s): %s\n", row.mode, output.c_str());
        ok = false;
        break;
      }
      if (round == 0) continue;  // warms the file cache for all
      // With the warm-up, the first request can come before Return: then only playSound counts.
      if (first_request_ns > return_ns) row.to_first_request_ms.push_back(double(first_request_ns - return_ns) / 1e6);
      // Nanoseconds to milliseconds: 42500000 apart becomes 42.5.
      row.to_play_sound_ms.push_back(double(play_sound_ns - return_ns) / 1e6);
      row.loaded_before_return += loaded;
      // Overwritten each round, so the table shows the last round's count, with requests sent
      // before Return included.
      row.requests = fake.total_requests();
    }
  }
  if (ok) {
    std::printf("\nReturn key event to the fake Apple, a ring after a restart (the sandbox's program through the "
                "module, offscreen; Return %d ms after the first paint), median of %d starts each\n",
                kReturnAfterPaintMs, kRuns);
    std::printf("%-36s %16s %16s %10s %14s\n", "", "→ first request", "→ playSound", "requests",
                "loaded before");
    for (const auto& row : rows)
      std::printf("%-36s %13.1f ms %13.1f ms %10d %9d of %d\n", row.label,
                  row.to_first_request_ms.empty() ? 0.0 : median(row.to_first_request_ms),
                  median(row.to_play_sound_ms), row.requests, row.loaded_before_return, kRuns);
    std::printf("(→ first request 0.0 ms: the warm-up sent it before Return)\n");
    std::printf("(min: ahead %.1f / %.1f ms, at the ring %.1f / %.1f ms)\n",
                *std::min_element(rows[0].to_first_request_ms.begin(), rows[0].to_first_request_ms.end()),
                *std::min_element(rows[0].to_play_sound_ms.begin(), rows[0].to_play_sound_ms.end()),
                *std::min_element(rows[1].to_first_request_ms.begin(), rows[1].to_first_request_ms.end()),
                *std::min_element(rows[1].to_play_sound_ms.begin(), rows[1].to_play_sound_ms.end()));
  }
  clean_up();
  return ok;
}

}  // namespace corvala::bench
