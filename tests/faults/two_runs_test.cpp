// Two runs of the program at once on one account, as a double click on the launcher gives: two
// processes ring through the fake Apple, round after round, while each round buys a new trust with a
// code. The runs must take turns on the session files: every ring ends with the success box or a
// German error, and the trust Apple handed out last is the one kept, sealed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_apple/endpoints_argument.h"
#include "fake_apple/fake_icloud.h"
#include "storage/credential_store.h"
#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "tests/faults/child_process.h"
#include "tests/support/one_phone_account.h"

namespace corvala::testing {
namespace {

constexpr int kRoundsPerRun = 24;
constexpr const char* kAppleId = "zwei.starts@example.com";
constexpr const char* kPassword = "zwei-starts-passwort";
constexpr const char* kCode = "123456";

// A ring ends well with the success box, or with an error box whose text the user can act on.
bool ended_cleanly(const std::string& outcome) {
  if (outcome == "Signalton") return true;
  return outcome.starts_with("Fehler: ") && outcome.size() > 8 &&
         outcome.find("Unerwarteter Fehler") == std::string::npos;
}

const std::vector<std::string> kSealedOnly = {"zweistartsexamplecom.cookiejar.enc", "zweistartsexamplecom.session.enc"};

class TwoRunsAtOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(CONFIG_PATH.parent_path());
    std::filesystem::create_directories(out);
    FakeAccount account = account_with_one_phone(kAppleId, kPassword);
    account.code = kCode;
    fake.enrol(account);
    save_config(config_for_the_phone(kAppleId));
    set_password(KEYRING_SERVICE, kAppleId, kPassword);
  }
  void TearDown() override { std::filesystem::remove_all(out); }

  std::vector<std::string> program(int rounds) const {
    return {RACE_RINGER, endpoints_argument(fake.endpoints()), std::to_string(rounds), kCode};
  }

  // Two runs of `ringer` at once, each ringing kRoundsPerRun times; each ring leaves the trust and the
  // web session run out, as a month would: the next ring signs in with the password and a code, and
  // Apple hands out a new trust token.
  void ring_from_two_runs_at_once(const std::string& ringer) {
    fake.on_play_sound([this](const PlaySoundCall&) {
      fake.expire_web_session();
      fake.expire_trust_tokens();
    });
    std::vector<std::string> argv = program(kRoundsPerRun);
    argv[0] = ringer;
    ChildProcess first(argv, (out / "first").string());
    ChildProcess second(argv, (out / "second").string());
    ASSERT_TRUE(first.started() && second.started());
    const int first_status = first.wait();
    const int second_status = second.wait();

    int rung = 0;
    std::map<std::string, int> seen;  // the boxes' texts: German messages, nothing secret
    for (const ChildProcess* run : {&first, &second}) {
      const auto outcomes = run->output_lines();
      EXPECT_EQ(outcomes.size(), static_cast<size_t>(kRoundsPerRun));
      for (const auto& outcome : outcomes) {
        EXPECT_TRUE(ended_cleanly(outcome)) << outcome;
        if (outcome == "Signalton") ++rung;
        ++seen[outcome];
      }
    }
    for (const auto& [outcome, times] : seen) std::cout << times << " x " << outcome << "\n";
    EXPECT_EQ(first_status, 0);
    EXPECT_EQ(second_status, 0);
    std::cout << rung << " of " << 2 * kRoundsPerRun << " rings succeeded; Apple rang "
              << fake.play_sound_calls().size() << " times; " << fake.requests(Endpoint::trust) << " trusts\n";
    EXPECT_EQ(static_cast<size_t>(rung), fake.play_sound_calls().size());
    // Every ring that got through bought a trust of its own.
    EXPECT_GE(fake.requests(Endpoint::trust), rung);

    // Only the encrypted copies are left, and both open.
    EXPECT_EQ(session_folder(), kSealedOnly);
    const auto [cookie_jar, session] = _session_file_paths(kAppleId);
    EXPECT_NO_THROW(_dpapi_decrypt(read_file(cookie_jar.string() + ".enc")));
    std::string state_text;
    ASSERT_NO_THROW(state_text = _dpapi_decrypt(read_file(session.string() + ".enc")));
    const auto state = nlohmann::json::parse(state_text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(state.is_object() && state.contains("trust_token"));
    ASSERT_FALSE(fake.newest_trust_token().empty());
    // Compared, never printed: a token is a secret.
    EXPECT_TRUE(state["trust_token"] == fake.newest_trust_token()) << "the kept trust token is not the newest one";
  }

  // Only the encrypted copies are left in the session folder.
  static std::vector<std::string> session_folder() {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(SESSION_DIR)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    return left;
  }

  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("corvala-two-runs-" + std::to_string(::getpid()));
  FakeICloud fake;
};

TEST_F(TwoRunsAtOnce, TakeTurnsAndKeepTheNewestTrust) { ring_from_two_runs_at_once(RACE_RINGER); }

// Callers of the sign-in layer alone, with no program window around them, take turns the same way:
// the door they have to go through holds the account's lock.
TEST_F(TwoRunsAtOnce, SignInLayerCallersTakeTurnsToo) { ring_from_two_runs_at_once(LAYER_RINGER); }

// A run killed in the middle of a ring, its session files in plain text: the system drops its lock, so
// the next run does not wait for it, takes over the files and seals them.
TEST_F(TwoRunsAtOnce, ACrashedRunLeavesNoLockBehind) {
  ChildProcess setup(program(1), (out / "setup").string());
  ASSERT_EQ(setup.wait(), 0);
  Fault hold;
  hold.endpoint = Endpoint::play_sound;
  hold.delay = std::chrono::seconds(5);
  fake.add_fault(hold);
  fake.reset_counters();
  {
    ChildProcess crashing(program(1), (out / "crashing").string());
    for (int i = 0; i < 6000 && fake.requests(Endpoint::play_sound) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fake.requests(Endpoint::play_sound), 1);
    ASSERT_NE(session_folder(), kSealedOnly) << "the files are unsealed while the ring runs";
    ::kill(crashing.pid(), SIGKILL);
    EXPECT_EQ(crashing.wait(), -1);
  }
  ChildProcess next(program(1), (out / "next").string());
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(next.output_lines(), std::vector<std::string>{"Signalton"});
  EXPECT_EQ(session_folder(), kSealedOnly);
}

}  // namespace
}  // namespace corvala::testing
