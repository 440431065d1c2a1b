#include "bench/link_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/web_client_loader.h"
#include "fake_apple/delay_proxy.h"
#include "bench/return_probe_process.h"
#include "fake_apple/endpoints_argument.h"
#include "fake_apple/fake_icloud.h"
#include "icloud/sign_in.h"
#include "sandbox/demo_account.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"

namespace corvala::bench {
namespace {

constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr int kRuns = 5;
// The user presses Return this long after the window appears, as in the Return table.
constexpr int kReturnAfterPaintMs = 400;

long long ns_of(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// What a row works with: the fake, the endpoints through the link, and a folder of its own.
struct Link {
  testing::FakeICloud& fake;
  web::Endpoints direct;   // the fake without the delay, for set-up work that is not measured
  web::Endpoints through;  // the fake behind the link
  std::filesystem::path folder;
};

// A row's ring: everything before Return, then Return and the ring. Returns Return's moment
// (monotonic ns, the clock of steady_clock and of the probe) or none when the ring failed.
using RingOverLink = std::function<std::optional<long long>(Link&)>;

struct Row {
  const char* name;
  RingOverLink ring;
  const char* why_not = "";  // printed instead when ring is empty
};

// A restarted program (the probe, module loaded ahead as shipped) rings through the link. `mode` is
// the probe's: "prefetch" presses Return `delay_ms` after the first paint with the warm-up off,
// "warm-up-pending" the same with the warm-up on, "warm-up" `delay_ms` after the warm-up finished.
// The account was set up by print_link_table.
std::optional<long long> ring_in_restarted_program(Link& link, const char* mode, int delay_ms) {
  const std::string output =
      run_probe({"--ring", testing::endpoints_argument(link.through), mode, std::to_string(delay_ms)});
  std::istringstream words(output);
  std::string word;
  long long return_ns = 0;
  words >> word >> return_ns;
  if (word != "return" || return_ns == 0) {
    std::printf("  the restarted program's ring failed: %s\n", output.c_str());
    return std::nullopt;
  }
  return return_ns;
}

void ring(ICloudSession& session) {
  for (const auto& entry : list_ios_devices(session))
    if (entry.id == sandbox::kDemoIpadId) return entry._device->play_sound();
  throw std::runtime_error("the demo iPad is not listed");
}

// The program keeps its session after a ring; Apple closes the idle connections meanwhile, so the
// next ring connects again.
RingOverLink warm_ring_after_closed_connection() {
  auto client = std::make_shared<std::unique_ptr<ICloudClient>>();
  auto session = std::make_shared<std::shared_ptr<ICloudSession>>();
  return [client, session](Link& link) -> std::optional<long long> {
    try {
      if (!*session) {
        const auto dir = link.folder / "warm";
        {
          const auto direct = load_web_client(link.direct);
          auto first = direct->open_session(sandbox::kDemoAppleId, sandbox::kDemoPassword, dir, SignIn::reuse_saved);
          if (first->requires_2fa() && !first->validate_2fa_code(sandbox::kDemoCode)) return std::nullopt;
          if (!first->is_trusted_session()) first->trust_session();
        }
        *client = load_web_client(link.through);
        *session = (*client)->open_session(sandbox::kDemoAppleId, sandbox::kDemoPassword, dir, SignIn::reuse_saved);
        ring(**session);
      }
      link.fake.close_idle_connections();
      // The close reaches the client one way later; give it ample time to see it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long long pressed = monotonic_ns();
      ring(**session);
      return pressed;
    } catch (const std::exception& error) {
      std::printf("  the warm ring failed: %s\n", error.what());
      return std::nullopt;
    }
  };
}

// A restarted program warms up, Apple then closes the idle connections, and Return comes a moment
// later: the ring has to connect again, but needs nothing else before playSound.
RingOverLink warm_up_then_closed_connection() {
  return [](Link& link) -> std::optional<long long> {
    std::atomic<bool> done{false};
    // The warm-up's last request is the device list; once it is answered, Apple closes the idle
    // connection well before the probe presses Return (a second after the warm-up finished).
    std::thread closer([&] {
      for (int waited = 0; waited < 20000 && !done; waited += 5) {
        const auto exchanges = link.fake.exchanges();
        const bool listed = std::any_of(exchanges.begin(), exchanges.end(), [](const testing::Exchange& e) {
          return e.endpoint == testing::Endpoint::init_client;
        });
        if (listed) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          link.fake.close_idle_connections();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto pressed = ring_in_restarted_program(link, "warm-up", 1000);
    done = true;
    closer.join();
    return pressed;
  };
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// When the fake accepted each playSound (monotonic ns); a row may ring before its Return too.
class PlaySounds {
 public:
  void note() {
    const std::lock_guard lock(mutex_);
    at_.push_back(monotonic_ns());
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    at_.clear();
  }
  // The first one at or after `after`; 0 when there was none.
  long long first_after(long long after) {
    const std::lock_guard lock(mutex_);
    for (const long long at : at_)
      if (at >= after) return at;
    return 0;
  }

 private:
  std::mutex mutex_;
  std::vector<long long> at_;
};

// Measures one row kRuns times and prints its line; false when a ring failed.
bool measure(const Row& row, Link& link, PlaySounds& play_sounds) {
  const double round_trip_ms = 2.0 * static_cast<double>(kOneWay.count());
  std::printf("link %.0f ms, %s: ", round_trip_ms, row.name);
  if (!row.ring) {
    std::printf("not measured (%s)\n", row.why_not);
    return true;
  }
  std::fflush(stdout);
  std::vector<double> ms;
  std::vector<double> requests;
  for (int run = 0; run < kRuns; ++run) {
    link.fake.reset_counters();
    play_sounds.clear();
    const std::optional<long long> pressed = row.ring(link);
    const long long play_sound_ns = pressed ? play_sounds.first_after(*pressed) : 0;
    if (play_sound_ns == 0) {
      std::printf("failed\n");
      return false;
    }
    ms.push_back(double(play_sound_ns - *pressed) / 1e6);
    int after_return = 0;
    for (const auto& exchange : link.fake.exchanges()) {
      const long long arrived = ns_of(exchange.arrived);
      if (arrived >= *pressed && arrived <= play_sound_ns) ++after_return;
    }
    requests.push_back(after_return);
  }
  const double n = median(ms);
  std::printf("Return → playSound %.0f ms = %.1f round trips, %.0f requests  (min %.0f ms, %d runs)\n", n,
              n / round_trip_ms, median(requests), *std::min_element(ms.begin(), ms.end()), kRuns);
  return true;
}

}  // namespace

bool print_link_table() {
  PlaySounds play_sounds;  // before the fake, whose hook notes them
  testing::FakeICloud fake;
  fake.enrol(sandbox::demo_account());
  testing::DelayProxy proxy(fake.port(), kOneWay);

  const auto folder = std::filesystem::temp_directory_path() / ("corvala-link-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  Link link{fake, fake.endpoints(), proxy.endpoints_for(fake.endpoints()), folder};

  // The restarted program's settings folder; its paths are fixed from APPDATA when it starts.
  const char* old_appdata = std::getenv("APPDATA");
  const std::string saved_appdata = old_appdata ? old_appdata : "";
  setenv("APPDATA", (folder / "appdata").c_str(), 1);
  const bool set_up = run_probe({"--set-up", testing::endpoints_argument(link.direct)}) == "set up\n";

  fake.on_play_sound([&](const testing::PlaySoundCall&) { play_sounds.note(); });

  std::printf("\nReturn key to playSound at the fake Apple behind a link of %lld ms round trips (connect and TLS "
              "handshake one round trip each), median of %d\n",
              static_cast<long long>(2 * kOneWay.count()), kRuns);
  const char* const no_keyring = "the restarted program needs a Secret Service session";
  auto restarted = [set_up](const char* mode, int delay_ms) {
    return set_up ? RingOverLink([mode, delay_ms](Link& l) { return ring_in_restarted_program(l, mode, delay_ms); })
                  : RingOverLink();
  };
  const std::vector<Row> rows = {
      {"warm-up finished, then Return", restarted("warm-up", 0), no_keyring},
      {"Return 100 ms after the first paint (warm-up under way)", restarted("warm-up-pending", 100), no_keyring},
      {"warm ring after Apple closed the idle connection", set_up ? warm_up_then_closed_connection() : RingOverLink(),
       no_keyring},
      {"warm ring after Apple closed the idle connection, without warm-up (a second ring in one session)",
       warm_ring_after_closed_connection()},
      {"ring after restart without warm-up", restarted("prefetch", kReturnAfterPaintMs), no_keyring},
  };
  bool ok = true;
  for (const Row& row : rows) ok = measure(row, link, play_sounds) && ok;
  if (!set_up) std::printf("(run it as scripts/with-test-session build/bench/ring_bench)\n");

  fake.on_play_sound({});
  delete_password(KEYRING_SERVICE, sandbox::kDemoAppleId);
  if (old_appdata) setenv("APPDATA", saved_appdata.c_str(), 1); else unsetenv("APPDATA");
  std::filesystem::remove_all(folder);
  return ok;
}

}  // namespace corvala::bench
