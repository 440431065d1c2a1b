// Start-up benchmark: time from process start to the main window's first paint and the peak
// resident memory, for Corvala on a first start (no configuration file), for Corvala's everyday
// start (a configuration with a chosen device on disk, decrypted through the keyring) and for a bare
// Qt window with the same widgets; medians of a few launches each, taken in turn. The probes mark
// their phases, which shows where Corvala's extra time and memory go.
//
// Run it inside a Secret Service session, as the tests are: scripts/with-test-session build/bench/bench_startup
// It runs on whatever Qt platform the environment selects (offscreen when there is no display), then
// once more on the xcb platform under a private Xvfb when Xvfb is installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "storage/storage_name.h"

extern char** environ;

namespace {

struct Sample {
  double paint_ms = 0;
  long peak_kib = 0;
  std::map<std::string, double> mark_ms;      // phase → ms since the launch
  std::map<std::string, double> mark_mib;     // phase → peak RSS so far
  int libraries = 0;
  std::string extra;
};

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Starts program, waits for its paint byte, then reads its marks until it ends.
bool launch(const char* program, const char* argument, Sample& sample) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};

  const long long start = monotonic_ns();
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
  const long long painted_at = monotonic_ns();
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, size_t(n));
  close(pipe_fds[0]);

  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !painted) return false;
  sample.paint_ms = double(painted_at - start) / 1e6;
  sample.peak_kib = usage.ru_maxrss;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind;
    if (kind == "mark") {
      long long ns = 0;
      long kib = 0;
      words >> name >> ns >> kib;
      sample.mark_ms[name] = double(ns - start) / 1e6;
      sample.mark_mib[name] = double(kib) / 1024.0;
    } else if (kind == "libraries") {
      words >> sample.libraries;
    } else {
      sample.extra += line;
    }
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Scenario {
  const char* label;
  const char* program;
  const char* argument;
  const char* expect;  // what the probe must report, or null
  std::vector<Sample> samples;

  double paint_ms() const { return median_of([](const Sample& s) { return s.paint_ms; }); }
  double peak_mib() const { return median_of([](const Sample& s) { return s.peak_kib / 1024.0; }); }
  double at_ms(const std::string& m) const { return median_of([&](const Sample& s) { return s.mark_ms.at(m); }); }
  double mib_at(const std::string& m) const { return median_of([&](const Sample& s) { return s.mark_mib.at(m); }); }
  // Against the bare window's launch of the same round, round by round, so that the machine's speed
  // drifting during the run does not move the ratio.
  template <class F>
  double median_ratio_to(const Scenario& base, F value) const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < samples.size(); ++i) ratios.push_back(value(samples[i]) / value(base.samples[i]));
    return median(ratios);
  }
  template <class F>
  double median_of(F value) const {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(value(s));
    return median(values);
  }
};

// Starts Xvfb on a free display for the xcb table; returns its process, or 0 when there is none.
pid_t start_xvfb(std::string& display) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string fd = std::to_string(pipe_fds[1]);
  char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>(fd.c_str()),
                  const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-screen"),
                  const_cast<char*>("0"), const_cast<char*>("1280x800x24"), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string number;
  char c = 0;
  while (spawned == 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipe_fds[0]);
  if (spawned != 0) return 0;
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
  }
  display = ":" + number;
  return pid;
}

// Launches every scenario kLaunches times in turn and prints the table and the phases.
bool measure(const std::string& first_start, const std::string& saved, const char* platform) {
  std::vector<Scenario> scenarios = {
      {"bare Qt window", BARE_PROBE, nullptr, nullptr, {}},
      {"Corvala, first start", CORVALA_PROBE, nullptr, "no device", {}},
      {"Corvala, saved configuration", CORVALA_PROBE, nullptr, "device shown", {}},
      {"  (configuration timed alone)", CORVALA_PROBE, "--time-config", "device shown", {}},
  };
  constexpr int kLaunches = 7;
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pause_us(50'000, 150'000);
  for (int round = 0; round < kLaunches + 1; ++round) {
    // The order turns by one each round: a launch's place in the round (what ran just before it)
    // must not fall on the same scenario every time.
    for (std::size_t k = 0; k < scenarios.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % scenarios.size();
      Scenario& scenario = scenarios[i];
      setenv("APPDATA", i == 1 ? first_start.c_str() : saved.c_str(), 1);
      // A pause of random length before each launch: what the last launch left to the system
      // settles first, and a slow spell of the machine does not fall on the same scenario of every
      // round by the rhythm of the launches alone.
      usleep(static_cast<useconds_t>(pause_us(random)));
      Sample sample;
      if (!launch(scenario.program, scenario.argument, sample)) {
        std::fprintf(stderr, "startup: %s did not paint its window\n", scenario.label);
        return false;
      }
      if (scenario.expect && sample.extra != scenario.expect) {
        std::fprintf(stderr, "startup: %s: the window says \"%s\"\n", scenario.label, sample.extra.c_str());
        return false;
      }
      if (round > 0) scenario.samples.push_back(sample);  // round 0 warms the file cache for all
    }
  }

  const Scenario& bare = scenarios[0];
  std::printf("start-up to first paint, median of %d launches, platform %s\n\n", kLaunches, platform);
  std::printf("%-30s %11s %9s %7s %11s %9s\n", "", "first paint", "ratio", "", "peak RSS", "ratio");
  for (std::size_t i = 0; i < 3; ++i) {
    const Scenario& s = scenarios[i];
    std::printf("%-30s %8.1f ms %8.2fx %7s %7.1f MiB %8.2fx\n", s.label, s.paint_ms(),
                s.median_ratio_to(bare, [](const Sample& x) { return x.paint_ms; }), "", s.peak_mib(),
                s.median_ratio_to(bare, [](const Sample& x) { return double(x.peak_kib); }));
  }
  std::printf("(ratio: the median of each round's ratio to the bare window's launch of that round)\n");

  std::printf("\nwhere it goes: ms since launch (peak RSS in MiB) when each phase ends\n");
  std::printf("%-30s %14s %14s %14s %14s %14s %14s %5s\n", "", "main() entered", "QApplication", "configuration",
              "web client", "window built", "painted", "libs");
  for (const Scenario& s : scenarios) {
    std::printf("%-30s", s.label);
    for (const char* phase : {"main", "qapplication", "config", "client", "window", "painted"}) {
      if (s.samples.front().mark_ms.count(phase))
        std::printf(" %6.1f (%5.1f)", s.at_ms(phase), s.mib_at(phase));
      else
        std::printf(" %14s", "-");
    }
    std::printf(" %5d\n", s.samples.front().libraries);
  }
  const Scenario& timed = scenarios[3];
  std::printf("\nloading the saved configuration alone (keyring over D-Bus, AES-256-GCM): %.1f ms, +%.1f MiB\n\n",
              timed.at_ms("config") - timed.at_ms("qapplication"),
              timed.mib_at("config") - timed.mib_at("qapplication"));
  return true;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char folder[] = "/tmp/corvala-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string first_start = std::string(folder) + "/first-start";
  const std::string saved = std::string(folder) + "/saved";
  std::filesystem::create_directories(first_start);
  std::filesystem::create_directories(saved);

  // The everyday start's configuration, written by the program's own code through the keyring.
  setenv("APPDATA", saved.c_str(), 1);
  Sample unused;
  if (launch(CORVALA_PROBE, "--save-config", unused) ||
      !std::filesystem::exists(std::filesystem::path(saved) / corvala::STORAGE_NAME / "config.json")) {
    std::fprintf(stderr, "startup: could not save a configuration; run inside a Secret Service session "
                         "(scripts/with-test-session build/bench/bench_startup)\n");
    std::filesystem::remove_all(folder);
    return 1;
  }

  const char* platform = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "default";
  bool ok = measure(first_start, saved, platform);

  // The same start where Qt loads its real X11 platform plug-in, on a private Xvfb server.
  std::string display;
  if (ok) {
    if (const pid_t xvfb = start_xvfb(display)) {
      setenv("DISPLAY", display.c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      ok = measure(first_start, saved, ("xcb (Xvfb " + display + ")").c_str());
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    } else {
      std::printf("xcb: no Xvfb found, table skipped\n");
    }
  }
  std::filesystem::remove_all(folder);
  return ok ? 0 : 1;
}
