// The sandbox's demo account: what a newcomer can choose in the settings, each of it rings.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

#include "fake_apple/fake_icloud.h"
#include "icloud/sign_in.h"
#include "sandbox/demo_account.h"
#include "tests/support/web_client_under_test.h"

namespace corvala::testing {
namespace {

// Signs in to the fake with the demo account and its code, rings each listed device, then compares
// the listed ids with the expected four and with the ids the fake recorded as rung.
TEST(DemoAccount, ListsTheFourIosDevicesAndEachOfThemRings) {
  FakeICloud fake;
  fake.enrol(sandbox::demo_account());
  const auto client = web_client_under_test(fake.endpoints());
  const auto state_dir = std::filesystem::temp_directory_path() / ("corvala-demo-" + std::to_string(::getpid()));
  // An ASSERT that fails below returns before the last cleanup, so a directory left under a reused
  // process id must go before the sign-in, which is meant to need a code.
  std::filesystem::remove_all(state_dir);
  const auto session =
      client->open_session(sandbox::kDemoAppleId, sandbox::kDemoPassword, state_dir, SignIn::reuse_saved);
  ASSERT_TRUE(session->requires_2fa());
  ASSERT_TRUE(session->validate_2fa_code(sandbox::kDemoCode));
  if (!session->is_trusted_session()) session->trust_session();

  std::set<std::string> listed;
  for (const auto& entry : list_ios_devices(*session)) {
    listed.insert(entry.id);
    entry._device->play_sound();
  }
  EXPECT_EQ(listed, (std::set<std::string>{sandbox::kDemoIphoneId, sandbox::kDemoIpadId, sandbox::kDemoIpodId,
                                           sandbox::kDemoFamilyIphoneId}));
  std::set<std::string> rung;
  for (const auto& call : fake.play_sound_calls()) {
    // The id is collected whatever the status, so only this check catches a refused ring.
    EXPECT_EQ(call.status, 200) << call.device_id;
    rung.insert(call.device_id);
  }
  // Sets ignore order and repeats: this fails on a listed device without a call or a call for an
  // unlisted one.
  EXPECT_EQ(rung, listed);
  std::filesystem::remove_all(state_dir);
}

}  // namespace
}  // namespace corvala::testing
