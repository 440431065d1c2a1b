#include "storage/session_lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "storage/session_vault.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using SessionLock = test::FreshAppData;

TEST_F(SessionLock, OneHolderPerAccountWhileOtherAccountsGoOn) {
  SessionFilesLock first = SessionFilesLock::try_take("anna@example.com");
  ASSERT_TRUE(first.holds("anna@example.com"));
  EXPECT_FALSE(first.holds("bernd@example.com"));
  EXPECT_TRUE(SessionFilesLock::held_in_this_process("anna@example.com"));

  // A second holder in the same process is turned away like one in another process, also under an
  // Apple ID that shares the session files.
  EXPECT_FALSE(SessionFilesLock::try_take("anna@example.com").holds("anna@example.com"));
  EXPECT_FALSE(SessionFilesLock::try_take("an.na@example-com").holds("an.na@example-com"));
  EXPECT_TRUE(SessionFilesLock::try_take("bernd@example.com").holds("bernd@example.com"));

  first = SessionFilesLock();
  EXPECT_FALSE(SessionFilesLock::held_in_this_process("anna@example.com"));
  EXPECT_TRUE(SessionFilesLock::try_take("anna@example.com").holds("anna@example.com"));
}

TEST_F(SessionLock, WaiterGetsTheLockWhenTheHolderLetsGo) {
  auto holder = std::make_unique<SessionFilesLock>(SessionFilesLock::try_take("anna@example.com"));
  std::atomic<bool> released = false;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    holder.reset();
  });
  const SessionFilesLock waited = SessionFilesLock::wait("anna@example.com", [] { return false; });
  EXPECT_TRUE(released);
  EXPECT_TRUE(waited.holds("anna@example.com"));
  release.join();
}

TEST_F(SessionLock, WaiterGivesUpWhenAsked) {
  const SessionFilesLock holder = SessionFilesLock::try_take("anna@example.com");
  int asked = 0;
  const SessionFilesLock waited = SessionFilesLock::wait("anna@example.com", [&] { return ++asked == 3; });
  EXPECT_FALSE(waited.holds("anna@example.com"));
  EXPECT_EQ(asked, 3);
}

TEST_F(SessionLock, FileLiesOutsideTheSessionFolder) {
  const SessionFilesLock holder = SessionFilesLock::try_take("anna@example.com");
  const auto lock_file = session_lock_path("anna@example.com");
  EXPECT_TRUE(std::filesystem::exists(lock_file));
  EXPECT_NE(lock_file.parent_path(), SESSION_DIR);
  EXPECT_FALSE(std::filesystem::exists(SESSION_DIR));  // taking the lock creates nothing in it
}

TEST_F(SessionLock, UnusableLockFileStillLetsTheWorkGoOn) {
  // A folder where the lock file should be: it cannot be opened, and the files are used unlocked.
  std::filesystem::create_directories(session_lock_path("anna@example.com"));
  EXPECT_TRUE(SessionFilesLock::try_take("anna@example.com").holds("anna@example.com"));
}

}  // namespace
}  // namespace corvala
