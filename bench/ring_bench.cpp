// HTTP requests and our own CPU time per ring, against the fake Apple on 127.0.0.1:
//   (a) a ring with a session already open (list + play),
//   (b) a ring after a restart with trusted state on disk (sign-in from the files, list, play),
//   (c) a first sign-in with a two-factor code (SRP, code, trust),
//   (d) a ring whose playSound answers 421 once (repeated on a new connection, no sign-in),
//   (e) a ring after Find My's 450 with a valid session token (accountLogin and a retry, no SRP),
//   (f) a ring with the trust run out, on the password alone (SRP with pause2FA, no code): the code was
//       typed 31 days ago by the fake's clock, so the saved HSA-TRUST date has passed,
//   (g) a China account's ring after a restart, its state saved by an earlier run (validate on the
//       China host, list, play: the move to the China hosts is not made again),
//   (h) a ring after new terms held up the first sign-in with a code and were then accepted (the trust and
//       the session token of that sign-in kept: accountLogin, list, play).
// CPU time is the calling thread's: the client works synchronously there, the fake on its own threads.
// The client is the web client module (build/libexec/corvala/corvala_web.so) loaded through
// load_web_client as the program loads it, pointed at the fake; requests are counted at the fake.
// Then the Return table (bench/return_to_request.h): Return key to first request and to playSound for a
// ring after a restart, with the module loaded ahead and without; and the link table
// (bench/link_table.h): Return to playSound with the fake behind a link of 50 ms round trips. Both
// need a Secret Service session:
//   scripts/with-test-session build/bench/ring_bench
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fake_apple/fake_icloud.h"
#include "app/web_client_loader.h"
#include "bench/link_table.h"
#include "bench/return_to_request.h"
#include "icloud/sign_in.h"

namespace {

using corvala::SignIn;
using corvala::testing::FakeAccount;
using corvala::testing::FakeDevice;
using corvala::testing::FakeICloud;
using corvala::testing::Fault;
using corvala::testing::Pause2fa;
using corvala::testing::Switches;
using corvala::ICloudClient;
using corvala::load_web_client;

constexpr int kRuns = 7;
constexpr const char* kAppleId = "bench@example.com";
constexpr const char* kPassword = "bench-password";
constexpr const char* kCode = "123456";
constexpr const char* kChinaAppleId = "bench-cn@example.com";
constexpr const char* kTermsAppleId = "bench-terms@example.com";

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Result {
  const char* label;
  std::vector<double> cpu_ms;
  int requests = 0;  // at the fake
};

void ring(corvala::ICloudSession& session) {
  for (const auto& entry : corvala::list_ios_devices(session)) {
    if (entry.id == "bench-phone") return entry._device->play_sound();
  }
  throw std::runtime_error("bench device not listed");
}

std::shared_ptr<corvala::ICloudSession> first_sign_in(ICloudClient& client, const std::filesystem::path& dir,
                                                      const char* apple_id = kAppleId) {
  auto session = client.open_session(apple_id, kPassword, dir, SignIn::reuse_saved);
  if (!session->requires_2fa() || !session->validate_2fa_code(kCode)) throw std::runtime_error("no code asked");
  if (!session->is_trusted_session()) session->trust_session();
  return session;
}

// Runs `step` kRuns times after `prepare`, measuring only the step, which works with `client`.
Result measure(const char* label, FakeICloud& fake,
               const std::function<void()>& prepare, const std::function<void()>& step) {
  Result result{label, {}, 0};
  for (int run = 0; run < kRuns; ++run) {
    prepare();
    fake.reset_counters();
    const double start = thread_cpu_ms();
    step();
    result.cpu_ms.push_back(thread_cpu_ms() - start);
    result.requests = fake.total_requests();
  }
  return result;
}

}  // namespace

int main() {
  FakeICloud fake;
  FakeAccount account;
  account.apple_id = kAppleId;
  account.password = kPassword;
  account.code = kCode;
  account.iterations = 20000;  // what Apple is seen to ask for
  FakeDevice phone;
  phone.id = "bench-phone";
  FakeDevice mac;
  mac.id = "bench-mac";
  mac.device_display_name = "MacBook Air";
  mac.device_class = "Mac";
  account.devices = {phone, mac};
  fake.enrol(account);

  const auto root = std::filesystem::temp_directory_path() / ("corvala-bench-" + std::to_string(::getpid()));
  int fresh = 0;
  std::filesystem::path dir;
  std::unique_ptr<ICloudClient> client;
  std::shared_ptr<corvala::ICloudSession> session;
  std::vector<Result> results;
  client = load_web_client(fake.endpoints());

  // (c) first: every run starts in an empty folder.
  results.push_back(measure(
      "(c) first sign-in with two-factor", fake,
      [&] {
        dir = root / std::to_string(++fresh);
        session.reset();
        client = load_web_client(fake.endpoints());
      },
      [&] { session = first_sign_in(*client, dir); }));

  results.push_back(measure("(a) ring, session open", fake, [] {}, [&] { ring(*session); }));

  results.push_back(measure(
      "(b) ring after restart, trusted state on disk", fake,
      [&] {
        session.reset();
        client = load_web_client(fake.endpoints());
      },
      [&] { ring(*client->open_session(kAppleId, kPassword, dir, SignIn::reuse_saved)); }));

  auto fault = [&](corvala::testing::Endpoint endpoint, int status) {
    Fault f;
    f.endpoint = endpoint;
    f.status = status;
    fake.add_fault(f);
  };
  results.push_back(measure(
      "(d) ring, playSound 421 once", fake,
      [&] {
        session = client->open_session(kAppleId, kPassword, dir, SignIn::reuse_saved);
        fault(corvala::testing::Endpoint::play_sound, 421);
      },
      [&] { ring(*session); }));

  results.push_back(measure(
      "(e) ring, Find My 450 with a valid session token", fake,
      [&] {
        session = client->open_session(kAppleId, kPassword, dir, SignIn::reuse_saved);
        fault(corvala::testing::Endpoint::play_sound, 450);
      },
      [&] { ring(*session); }));

  // (g) before (f), whose expiries would end its saved session too; printed after it.
  FakeAccount china = account;
  china.apple_id = kChinaAppleId;
  china.china = true;
  fake.enrol(china);
  fake.set(&Switches::region_answer, corvala::testing::RegionAnswer::domain_302);
  const auto china_dir = root / "china";
  session.reset();
  client = load_web_client(fake.endpoints());
  first_sign_in(*client, china_dir, kChinaAppleId);
  const Result china_ring = measure(
      "(g) China account: ring after restart", fake,
      [&] { client = load_web_client(fake.endpoints()); },
      [&] { ring(*client->open_session(kChinaAppleId, kPassword, china_dir, SignIn::reuse_saved)); });

  // (f) last: it needs the trust gone, so each run starts from a trusted first sign-in.
  fake.set(&Switches::pause2fa, Pause2fa::on);
  results.push_back(measure(
      "(f) ring, trust run out, password alone", fake,
      [&] {
        dir = root / std::to_string(++fresh);
        session.reset();
        client = load_web_client(fake.endpoints());
        fake.set_clock_offset(-std::chrono::hours(31 * 24));
        first_sign_in(*client, dir);
        fake.set_clock_offset({});
        client = load_web_client(fake.endpoints());
        fake.expire_web_session();
      },
      [&] { ring(*client->open_session(kAppleId, kPassword, dir, SignIn::ring_without_code)); }));
  results.push_back(china_ring);

  // (h) new terms held up a first sign-in with a code and were then accepted on icloud.com: the trust and
  // the session token that sign-in bought ring with no password sign-in (accountLogin, list, play).
  FakeAccount terms = account;
  terms.apple_id = kTermsAppleId;
  terms.dsid = "20000000077";
  results.push_back(measure(
      "(h) ring after new terms held up the first code", fake,
      [&] {
        dir = root / std::to_string(++fresh);
        fake.reset_switches();
        terms.terms_pending = true;
        fake.enrol(terms);
        fake.set(&Switches::web_session_grant, corvala::testing::WebSessionGrant::terms_partial);
        client = load_web_client(fake.endpoints());
        try {
          first_sign_in(*client, dir, kTermsAppleId);
        } catch (const corvala::Error&) {
          // the terms message: expected
        }
        terms.terms_pending = false;
        fake.enrol(terms);
        fake.reset_switches();
        client = load_web_client(fake.endpoints());
      },
      [&] { ring(*client->open_session(kTermsAppleId, kPassword, dir, SignIn::reuse_saved)); }));

  std::printf("%-48s %9s %12s %12s\n", "scenario", "requests", "CPU ms med", "CPU ms min");
  for (auto& r : results) {
    std::sort(r.cpu_ms.begin(), r.cpu_ms.end());
    std::printf("%-48s %9d %12.2f %12.2f\n", r.label, r.requests, r.cpu_ms[r.cpu_ms.size() / 2],
                r.cpu_ms.front());
  }
  std::printf("(%d runs each; PBKDF2 with %d iterations; floor for (a) is 2 requests, aim for (b), (g) and (h) is 3)\n", kRuns,
              account.iterations);
  session.reset();
  client.reset();
  std::filesystem::remove_all(root);
  std::fflush(stdout);
  corvala::bench::print_return_to_request();
  std::fflush(stdout);
  corvala::bench::print_link_table();
  return 0;
}
