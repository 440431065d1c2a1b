// Apple's newer ways, as the user meets them in the whole program: the password-only ring when the
// trust has run out, the code by SMS for accounts whose devices Apple reaches over its bridge push,
// and the new-terms message in the settings.
#include <iostream>

#include "tests/e2e/e2e_fixture.h"

namespace corvala::testing {
namespace {

TEST_F(EndToEnd, TrustLapsedRingsOnThePasswordThenTheSettingsRenewTheTrust) {
  fake.enrol(account);
  const ProgramRun setup = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                        enter_two_fa_code(sandbox::kDemoCode), choose_and_save(sandbox::kDemoIpadName),
                                        quit()});
  ASSERT_TRUE(setup.script_done) << "stuck waiting for " << setup.stuck_at;

  // A month later: trust and web session have run out. Return rings with no dialog at all.
  fake.expire_web_session();
  fake.expire_trust_tokens();
  fake.set(&Switches::pause2fa, Pause2fa::on);
  fake.reset_counters();
  boxes.clear();
  const ProgramRun lapsed = run_program({press_return(), close_box()});
  ASSERT_TRUE(lapsed.script_done) << "stuck waiting for " << lapsed.stuck_at;
  std::cout << "ring with lapsed trust: " << fake.total_requests() << " requests: " << trace() << "\n";
  EXPECT_EQ(lapsed.two_fa_dialogs, 0);
  EXPECT_FALSE(fake.second_factor_touched());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Signalton");
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);
  EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});

  // The settings' sign-in still asks for the code: that is what buys the next 30 days.
  fake.reset_counters();
  const ProgramRun renew = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                        enter_two_fa_code(sandbox::kDemoCode), choose_and_save(sandbox::kDemoIpadName),
                                        quit()});
  ASSERT_TRUE(renew.script_done) << "stuck waiting for " << renew.stuck_at;
  EXPECT_EQ(renew.two_fa_dialogs, 1);
  for (const auto& call : fake.complete_calls()) EXPECT_FALSE(call.pause2fa);

  // And the ring after that uses the renewed trust: validate, list, play.
  fake.reset_counters();
  boxes.clear();
  const ProgramRun next = run_program({press_return(), close_box()});
  ASSERT_TRUE(next.script_done) << "stuck waiting for " << next.stuck_at;
  EXPECT_EQ(next.two_fa_dialogs, 0);
  EXPECT_EQ(fake.total_requests(), 3) << trace();
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);
}

TEST_F(EndToEnd, BridgeRouteAccountGetsItsCodeBySmsInTheSettings) {
  account.bridge_route = true;
  fake.enrol(account);
  const ProgramRun run = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                      enter_two_fa_code(sandbox::kDemoCode), choose_and_save(sandbox::kDemoIpadName),
                                      quit()});
  ASSERT_TRUE(run.script_done) << "stuck waiting for " << run.stuck_at << "; " << fake.last_rejection();
  std::cout << "bridge-route sign-in: " << trace() << "\n";
  EXPECT_EQ(run.two_fa_dialogs, 1);
  EXPECT_EQ(settings_status, "4 iOS-Gerät(e) gefunden.");
  EXPECT_EQ(fake.requests(Endpoint::phone_code_request), 1);
  EXPECT_EQ(fake.requests(Endpoint::device_code_request), 0);
  EXPECT_EQ(fake.requests(Endpoint::bridge), 0);
}

TEST_F(EndToEnd, NewTermsAreNamedInTheSettingsNotCountedAsNoDevices) {
  account.terms_pending = true;
  fake.enrol(account);
  const ProgramRun run = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                      enter_two_fa_code(sandbox::kDemoCode), close_box(), cancel_settings(), quit()});
  ASSERT_TRUE(run.script_done) << "stuck waiting for " << run.stuck_at;
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Fehler");
  EXPECT_NE(boxes[0].text.find("icloud.com/find einmal im Browser öffnen"), std::string::npos) << boxes[0].text;
  EXPECT_EQ(fake.requests(Endpoint::get_terms) + fake.requests(Endpoint::repair_done), 0);
}

}  // namespace
}  // namespace corvala::testing
