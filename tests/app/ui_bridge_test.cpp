#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QObject>
#include <QtTest/QTest>

#include "app/ui_bridge.h"

namespace corvala::testing {
namespace {

TEST(UiBridge, ShowAndWaitRunsOnTheUiThreadAndReturnsItsResult) {
  QObject context;
  UiBridge bridge(&context);
  std::optional<int> answer;
  std::thread::id ran_on;
  std::thread worker([&] { answer = bridge.show_and_wait<int>([&] { ran_on = std::this_thread::get_id(); return 42; }); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
  worker.join();
  EXPECT_EQ(*answer, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The UI stops before it got round to the work: the waiting worker is released, and the work
// never runs afterwards, not even when the queue is processed later.
TEST(UiBridge, CloseReleasesWaitersAndDropsQueuedWork) {
  QObject context;
  UiBridge bridge(&context);
  std::atomic<bool> returned{false}, waiter_ran{false}, post_ran{false};
  std::optional<int> answer = 1;
  std::thread worker([&] {
    bridge.post([&] { post_ran = true; });
    answer = bridge.show_and_wait<int>([&] { waiter_ran = true; return 7; });
    returned = true;
  });
  // Nothing here processes the event queue until the worker waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bridge.waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(bridge.waiting(), 1u);
  bridge.close();
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(answer, std::nullopt);
  QCoreApplication::processEvents();
  EXPECT_FALSE(waiter_ran);
  EXPECT_FALSE(post_ran);
  EXPECT_EQ(bridge.show_and_wait<int>([] { return 1; }), std::nullopt);  // later waits return at once
}

TEST(UiBridge, ExceptionsReachTheWaitingWorker) {
  QObject context;
  UiBridge bridge(&context);
  std::atomic<bool> threw{false};
  std::thread worker([&] {
    try {
      bridge.show_and_wait<int>([]() -> int { throw std::runtime_error("kaputt"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return threw.load(); }, 10000));
  worker.join();
}

}  // namespace
}  // namespace corvala::testing
