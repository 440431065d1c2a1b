// The program's client loaded ahead: one load however sign-ins, rings and the prefetch meet, and a
// failed prefetch that only the operation waiting for it hears of.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "app/on_demand_client.h"
#include "storage/error.h"
#include "tests/support/scripted_client.h"

namespace corvala::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoadFailed = "Der Netzwerkteil von Corvala fehlt.";

// Counts passes: release() lets one acquire() through.
class Passes {
 public:
  void release() {
    std::lock_guard guard(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void acquire() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// A loader that holds each load until the test lets it go, and then makes a client or fails.
class HeldLoader {
 public:
  OnDemandClient::Loader loader() {
    return [this]() -> std::unique_ptr<ICloudClient> {
      const int number = ++loads;
      entered.release();
      held.acquire();
      if (number <= failures) throw Error(kLoadFailed);
      return std::make_unique<ScriptedClient>();
    };
  }
  void let_one_go() { held.release(); }

  std::atomic<int> loads{0};
  int failures = 0;  // the first this many loads fail
  Passes entered;  // a load has begun
  Passes held;
};

std::future<std::shared_ptr<ICloudSession>> sign_in_on_a_worker(OnDemandClient& client) {
  return std::async(std::launch::async, [&client] {
    return client.open_session("anna@example.com", "passwort", "/nowhere", SignIn::reuse_saved);
  });
}

TEST(OnDemandClient, ASignInDuringThePrefetchWaitsForThatSameLoad) {
  HeldLoader held;
  OnDemandClient client(held.loader());
  client.prefetch();
  held.entered.acquire();
  client.prefetch();  // a second one changes nothing
  auto signed_in = sign_in_on_a_worker(client);
  EXPECT_EQ(signed_in.wait_for(100ms), std::future_status::timeout) << "the sign-in did not wait for the load";
  held.let_one_go();
  EXPECT_NE(signed_in.get(), nullptr);
  EXPECT_EQ(held.loads, 1);
}

TEST(OnDemandClient, AFailedPrefetchFailsOnlyTheOperationThatWaitedForIt) {
  HeldLoader held;
  held.failures = 1;
  OnDemandClient client(held.loader());
  client.prefetch();
  held.entered.acquire();
  auto waiting = sign_in_on_a_worker(client);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  held.let_one_go();
  try {
    waiting.get();
    ADD_FAILURE() << "the sign-in went on without a client";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kLoadFailed);
  }
  EXPECT_EQ(held.loads, 1) << "the waiting sign-in must not start a load of its own";

  // The next operation tries again.
  held.let_one_go();
  EXPECT_NE(sign_in_on_a_worker(client).get(), nullptr);
  EXPECT_EQ(held.loads, 2);
}

// Shutdown cancels while the module may still be loading: that must not wait for the load, and the
// client the load makes starts cancelled.
TEST(OnDemandClient, CancelDuringThePrefetchNeitherWaitsNorIsLost) {
  HeldLoader held;
  OnDemandClient client(held.loader());
  client.prefetch();
  held.entered.acquire();
  auto cancelled = std::async(std::launch::async, [&client] { client.cancel(); });
  EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready) << "cancel waited for the load";
  held.let_one_go();
  try {
    client.open_session("anna@example.com", "passwort", "/nowhere", SignIn::reuse_saved);
    ADD_FAILURE() << "a client made after the cancel still signed in";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Die Anfrage wurde abgebrochen.");
  }
  EXPECT_EQ(held.loads, 1);
}

}  // namespace
}  // namespace corvala::testing
