// A newcomer's first ring, then the next start of the program: every part together, as used.
#include <iostream>

#include "tests/e2e/e2e_fixture.h"

namespace corvala::testing {
namespace {

// Spaces and an umlaut: a password must reach Apple, and the keyring, exactly as typed.
constexpr const char* kTypedPassword = " Grüne Wiese 7 ";

TEST_F(EndToEnd, FirstRingThroughTheSettingsThenTheNextStartRingsWithoutCode) {
  account.password = kTypedPassword;
  fake.enrol(account);
  ASSERT_FALSE(std::filesystem::exists(CONFIG_PATH));

  // First start: no configuration. Settings, sign in, code, the iPad, save, Return, the success box.
  const ProgramRun first = run_program({
      open_settings(),
      sign_in_in_settings(std::string("  ") + sandbox::kDemoAppleId + " ", kTypedPassword),
      enter_two_fa_code(sandbox::kDemoCode),
      choose_and_save(sandbox::kDemoIpadName),
      press_return(),
      close_box(),
  });
  ASSERT_TRUE(first.script_done) << "stuck waiting for " << first.stuck_at;
  EXPECT_TRUE(first.ended_by_program) << "the success box must end the main loop";
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.two_fa_dialogs, 1);
  EXPECT_EQ(settings_apple_id_at_open, "");
  EXPECT_FALSE(settings_password_prefilled);
  EXPECT_EQ(listed, (std::vector<std::string>{"Annas iPhone (iPhone 15 Pro)", "Annas iPad (iPad Air)",
                                              "Annas iPod touch (iPod touch)", "Bens iPhone (iPhone 13)"}));
  EXPECT_EQ(settings_status, "4 iOS-Gerät(e) gefunden.");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
  EXPECT_EQ(boxes[0].title, "Signalton");
  EXPECT_EQ(boxes[0].text, "✅ Signalton wird auf «Annas iPad» abgespielt.");

  const auto rung = fake.play_sound_calls();
  ASSERT_EQ(rung.size(), 1u);
  EXPECT_EQ(rung[0].device_id, sandbox::kDemoIpadId);
  EXPECT_EQ(rung[0].status, 200);
  const int first_requests = fake.total_requests();
  std::cout << "first run: " << first_requests << " HTTP requests at the fake: " << trace() << "\n";

  // The configuration file is protected, yet loads back with the chosen device and the trimmed ID.
  const std::string config_bytes = read_bytes(CONFIG_PATH);
  ASSERT_FALSE(config_bytes.empty());
  for (const char* plain : {sandbox::kDemoAppleId, sandbox::kDemoIpadId, sandbox::kDemoIpadName, "device_id"})
    EXPECT_EQ(config_bytes.find(plain), std::string::npos) << "\"" << plain << "\" lies in the file in plain text";
  const Config loaded = load_config();
  EXPECT_EQ(loaded.value("apple_id", ""), sandbox::kDemoAppleId);
  EXPECT_EQ(loaded.value("device_id", ""), sandbox::kDemoIpadId);
  EXPECT_EQ(loaded.value("device_name", ""), sandbox::kDemoIpadName);
  EXPECT_EQ(loaded.value("device_model", ""), "iPad Air");

  const auto password = stored_password();
  ASSERT_TRUE(password.has_value());
  EXPECT_TRUE(*password == kTypedPassword) << "the keyring must hold the password exactly as typed";
  EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});

  // Second start, same files: Return rings again, with no code and few requests.
  fake.reset_counters();
  boxes.clear();
  const ProgramRun second = run_program({press_return(), close_box()});
  ASSERT_TRUE(second.script_done) << "stuck waiting for " << second.stuck_at;
  EXPECT_TRUE(second.ended_by_program);
  EXPECT_EQ(second.two_fa_dialogs, 0);
  EXPECT_FALSE(fake.code_prompted());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Signalton");
  const auto rung_again = fake.play_sound_calls();
  ASSERT_EQ(rung_again.size(), 1u);
  EXPECT_EQ(rung_again[0].device_id, sandbox::kDemoIpadId);

  std::cout << "second run: " << fake.total_requests() << " HTTP requests at the fake: " << trace() << "\n";
  EXPECT_LE(fake.total_requests(), 3) << trace();
  EXPECT_EQ(read_bytes(CONFIG_PATH), config_bytes) << "a ring must not rewrite the configuration";
  EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});
}

}  // namespace
}  // namespace corvala::testing
