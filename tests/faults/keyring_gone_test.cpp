// The keyring goes away while a ring runs (the desktop session ending, the daemon crashing): the
// program is started three times in a D-Bus session with a gnome-keyring of its own, over the same
// keyring files. The second run's keyring is ended between the unseal and the seal, while Apple holds
// the ring.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_apple/endpoints_argument.h"
#include "fake_apple/fake_icloud.h"
#include "storage/session_vault.h"
#include "storage/user_paths.h"
#include "tests/support/folder_listing.h"
#include "tests/support/one_phone_account.h"
#include "tests/faults/child_process.h"

namespace corvala::testing {
namespace {

constexpr const char* kAppleId = "schluessel@example.com";
constexpr const char* kPassword = "schluessel-passwort";

class KeyringGone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(app_data_dir());
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "keyring");
    FakeAccount account = account_with_one_phone(kAppleId, kPassword);
    account.second_factor = SecondFactor::none;
    fake.enrol(account);
  }
  void TearDown() override { std::filesystem::remove_all(work); }

  std::vector<std::string> program(bool save_account) const {
    std::vector<std::string> argv = {KEYRING_OF_ITS_OWN, (work / "keyring").string(), pid_file().string(),
                                     RACE_RINGER, endpoints_argument(fake.endpoints()), "1", "000000"};
    if (save_account) argv.insert(argv.end(), {kAppleId, kPassword, "phone-1"});
    return argv;
  }
  std::filesystem::path pid_file() const { return work / "keyring.pid"; }

  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("corvala-keyring-gone-" + std::to_string(::getpid()));
  FakeICloud fake;
};

TEST_F(KeyringGone, BetweenUnsealAndSealLeavesNoPlainSessionFile) {
  // First run: the account is set up and rings; its session is sealed under the keyring's key.
  ChildProcess first(program(true), (work / "first").string());
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(first.output_lines(), std::vector<std::string>{"Signalton"});
  const std::vector<std::string> sealed = files_in(SESSION_DIR);
  ASSERT_FALSE(sealed.empty());

  // Second run: Apple holds the ring; meanwhile the keyring ends.
  Fault hold;
  hold.endpoint = Endpoint::play_sound;
  hold.delay = std::chrono::seconds(2);
  fake.add_fault(hold);
  fake.reset_counters();
  ChildProcess second(program(false), (work / "second").string());
  for (int i = 0; i < 6000 && fake.requests(Endpoint::play_sound) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake.requests(Endpoint::play_sound), 1) << "the ring never reached Apple";
  // Plain files exist now, in the middle of the ring.
  EXPECT_NE(files_in(SESSION_DIR), sealed);
  std::ifstream pid_in(pid_file());
  pid_t keyring = 0;
  pid_in >> keyring;
  ASSERT_GT(keyring, 0);
  ASSERT_EQ(::kill(keyring, SIGTERM), 0);
  EXPECT_EQ(second.wait(), 0);
  const auto outcome = second.output_lines();
  ASSERT_EQ(outcome.size(), 1u) << ::testing::PrintToString(outcome);
  std::cout << "ring while the keyring went away: " << outcome[0] << "\n";
  EXPECT_TRUE(outcome[0] == "Signalton" || outcome[0].starts_with("Fehler: ")) << outcome[0];
  // Once the program has ended, only encrypted copies are left.
  std::cout << "left in the session folder:";
  for (const auto& name : files_in(SESSION_DIR)) {
    std::cout << ' ' << name;
    EXPECT_TRUE(name.ends_with(".enc")) << name;
  }
  std::cout << "\n";

  // The next start, with the keyring back: what the user meets then.
  fake.reset_counters();
  ChildProcess third(program(false), (work / "third").string());
  EXPECT_EQ(third.wait(), 0);
  const auto next = third.output_lines();
  ASSERT_EQ(next.size(), 1u);
  std::cout << "next ring with the keyring back: " << next[0] << " (" << fake.requests(Endpoint::signin_init)
            << " password sign-ins)\n";
  EXPECT_EQ(next[0], "Signalton");
  for (const auto& name : files_in(SESSION_DIR)) EXPECT_TRUE(name.ends_with(".enc")) << name;
}

}  // namespace
}  // namespace corvala::testing
