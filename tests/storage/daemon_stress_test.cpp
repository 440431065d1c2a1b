// Linux, GNOME Keyring only: many new clients at once while the daemon is short of CPU, as on a busy
// desktop where several programs start together. gnome-keyring registers a new client from an idle
// callback, which a busy main loop puts off; a client whose first call then needs that registration
// aborts the daemon, and with it every password of the session. After each round the daemon that
// began must still own the name.
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyring_test_support.h"
#include "storage/secret_service/client.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

// Lowers the daemon's priority for the test's time and gives it back afterwards.
class Starved {
 public:
  explicit Starved(unsigned pid) : pid_(pid) {
    errno = 0;
    earlier_ = getpriority(PRIO_PROCESS, pid_);
    ok_ = errno == 0 && setpriority(PRIO_PROCESS, pid_, 19) == 0;
  }
  ~Starved() {
    // Raising a priority back needs a privilege the tests may lack; the daemon ends with the session.
    if (ok_) setpriority(PRIO_PROCESS, pid_, earlier_);
  }
  bool ok() const { return ok_; }

 private:
  unsigned pid_;
  int earlier_ = 0;
  bool ok_ = false;
};

// Threads that keep both cores busy beside the daemon until the object ends.
class BusyCores {
 public:
  explicit BusyCores(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(KeyringDaemon, OutlivesManyNewClientsWhileShortOfCpu) {
  CORVALA_ONLY_WITH_KEYRING("gnome-keyring");
  const unsigned daemon = test::keyring_owner_pid();
  ASSERT_NE(daemon, 0u);
  const Starved starved(daemon);
  ASSERT_TRUE(starved.ok()) << "could not lower the daemon's priority";
  const BusyCores busy(2);

  constexpr int kThreads = 6;
  constexpr int kConnectionsPerThread = 40;
  constexpr int kRounds = 10;
  // Bounds the test on a machine slower than expected: the rounds done by then must have passed.
  const auto give_up = std::chrono::steady_clock::now() + 120s;

  for (int round = 1; round <= kRounds && std::chrono::steady_clock::now() < give_up; ++round) {
    std::atomic<int> failed{0};
    std::barrier start(kThreads);
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kConnectionsPerThread && std::chrono::steady_clock::now() < give_up; ++i) {
          try {
            const secret_service::Connection fresh;
          } catch (const secret_service::Failure&) {
            ++failed;
          }
        }
      });
    }
    for (auto& client : clients) client.join();
    ASSERT_EQ(test::keyring_owner_pid(), daemon) << "the daemon died in round " << round << " of " << kRounds;
    EXPECT_EQ(failed.load(), 0) << "connections of round " << round << " that failed";
  }
}

}  // namespace
}  // namespace corvala
