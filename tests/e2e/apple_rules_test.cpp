// Apple's newer ways, as the user meets them in the whole program: the password-only ring when the
// trust has run out, the code by SMS for accounts whose devices Apple reaches over its bridge push,
// and the new-terms message in the settings.
#include <chrono>
#include <iostream>
#include <sstream>

#include "app/ring_outcome.h"
#include "dialogs/trust_end_text.h"
#include "sandbox/lapsed_trust.h"
#include "storage/data_protection.h"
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

// The trust's end as Apple dated it: the expiry column of the HSA-TRUST cookie in the sealed jar.
std::optional<TrustEnd> trust_cookie_expiry() {
  std::filesystem::path sealed = _session_file_paths(sandbox::kDemoAppleId)[0];
  sealed += ".enc";
  std::istringstream jar(_dpapi_decrypt(read_bytes(sealed)));
  for (std::string line; std::getline(jar, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    if (fields.size() == 7 && fields[5].rfind("X-APPLE-WEBAUTH-HSA-TRUST-", 0) == 0)
      return TrustEnd(std::chrono::seconds(std::stoll(fields[4])));
  }
  return std::nullopt;
}

// The code was typed 26 days ago: the settings show when Apple asks again (the cookie's date), the
// ring warns of it and says how to renew, and the settings' sign-in does renew it with a code.
TEST_F(EndToEnd, TrustEndShownInTheSettingsWarnedOfAtTheRingAndRenewedThere) {
  fake.enrol(account);
  std::string line_after_sign_in, line_at_open, line_after_renewal;
  auto trust_line = [](std::string* seen) {
    return UserStep{"the trust line in the settings",
                    [] {
                      auto* dialog = active_modal<SettingsDialog>();
                      return dialog && dialog->device_combo->count() > 0;
                    },
                    [seen] {
                      auto* dialog = active_modal<SettingsDialog>();
                      *seen = dialog->trust_var->isVisibleTo(dialog) ? dialog->trust_var->text().toStdString() : "";
                    }};
  };
  fake.set_clock_offset(-std::chrono::hours(26 * 24));
  const ProgramRun setup = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                        enter_two_fa_code(sandbox::kDemoCode), trust_line(&line_after_sign_in),
                                        choose_and_save(sandbox::kDemoIpadName), quit()});
  ASSERT_TRUE(setup.script_done) << "stuck waiting for " << setup.stuck_at;
  fake.set_clock_offset({});
  const auto cookie_end = trust_cookie_expiry();
  ASSERT_TRUE(cookie_end);
  const auto left = *cookie_end - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(3 * 24));
  EXPECT_LT(left, std::chrono::hours(5 * 24));
  EXPECT_EQ(line_after_sign_in, trust_end_sentence(*cookie_end).toStdString());

  // Opened again with the saved account, before any sign-in: the same line, read from the sealed files.
  const ProgramRun reopened = run_program(
      {open_settings(),
       {"the settings dialog as it opens", [] { return active_modal<SettingsDialog>() != nullptr; },
        [&] {
          auto* dialog = active_modal<SettingsDialog>();
          line_at_open = dialog->trust_var->isVisibleTo(dialog) ? dialog->trust_var->text().toStdString() : "";
        }},
       cancel_settings(), quit()});
  ASSERT_TRUE(reopened.script_done) << "stuck waiting for " << reopened.stuck_at;
  EXPECT_EQ(line_at_open, line_after_sign_in);
  EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});

  fake.reset_counters();
  boxes.clear();
  const ProgramRun ring = run_program({press_return(), close_box()});
  ASSERT_TRUE(ring.script_done) << "stuck waiting for " << ring.stuck_at;
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Signalton");
  EXPECT_EQ(boxes[0].text,
            success_text(QString::fromUtf8(sandbox::kDemoIpadName), RingNotes{cookie_end, false}).toStdString());
  EXPECT_NE(boxes[0].text.find(trust_end_date(*cookie_end).toStdString()), std::string::npos) << boxes[0].text;
  EXPECT_NE(boxes[0].text.find("Zum Verlängern"), std::string::npos) << boxes[0].text;

  // Signing in again in the settings asks for the code although the old trust still holds, and the new
  // trust runs about 30 days from now.
  fake.reset_counters();
  const ProgramRun renew = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                        enter_two_fa_code(sandbox::kDemoCode), trust_line(&line_after_renewal),
                                        choose_and_save(sandbox::kDemoIpadName), quit()});
  ASSERT_TRUE(renew.script_done) << "stuck waiting for " << renew.stuck_at;
  EXPECT_EQ(renew.two_fa_dialogs, 1);
  ASSERT_EQ(fake.complete_calls().size(), 1u);
  EXPECT_FALSE(fake.complete_calls()[0].trust_token_sent);
  const auto renewed = trust_cookie_expiry();
  ASSERT_TRUE(renewed);
  EXPECT_GT(*renewed - std::chrono::system_clock::now(), std::chrono::hours(29 * 24));
  EXPECT_EQ(line_after_renewal, trust_end_sentence(*renewed).toStdString());
}

// A trust that ran out by its date (the sandbox's --trust-lapsed set-up): the ring takes the
// password-only route in six requests, and the box says where Apple's sign-in e-mail came from.
TEST_F(EndToEnd, TrustLapsedByItsDateRingsInSixRequestsAndExplainsApplesEmail) {
  fake.enrol(account);
  fake.set(&Switches::pause2fa, Pause2fa::on);
  {
    OnDemandClient client([this] { return web_client_under_test(fake.endpoints()); });
    sandbox::set_up_demo_with_lapsed_trust(fake, client);
  }
  fake.reset_counters();
  boxes.clear();
  const ProgramRun ring = run_program({press_return(), close_box()});
  ASSERT_TRUE(ring.script_done) << "stuck waiting for " << ring.stuck_at;
  EXPECT_EQ(trace(),
            "authorize/signin=200 signin/init=200 signin/complete=409 accountLogin=200 initClient=200 playSound=200");
  EXPECT_EQ(ring.two_fa_dialogs, 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Signalton");
  EXPECT_EQ(boxes[0].text,
            success_text(QString::fromUtf8(sandbox::kDemoIpadName), RingNotes{std::nullopt, true}).toStdString());
  EXPECT_NE(boxes[0].text.find("E-Mail"), std::string::npos) << boxes[0].text;
  EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});
}

// A German system locale, named the way Windows names it, changes nothing Apple sees: a fake that
// answers 500 to any locale value that is no fixed tag still serves the whole first ring.
TEST_F(EndToEnd, SystemLocaleNameChangesNothingOnTheWire) {
  const QLocale locale_before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  ASSERT_EQ(QLocale().nativeLanguageName() + QStringLiteral(" (") + QLocale().nativeTerritoryName() + QStringLiteral(")"),
            QStringLiteral("Deutsch (Deutschland)"));
  std::vector<std::pair<const char*, std::optional<QByteArray>>> environment;
  for (const char* name : {"LANG", "LC_ALL", "LANGUAGE"}) {
    environment.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                                   : std::nullopt);
    qputenv(name, "Deutsch (Deutschland)");
  }
  fake.enrol(account);
  fake.set(&Switches::strict_locale, true);
  const ProgramRun run = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                      enter_two_fa_code(sandbox::kDemoCode), choose_and_save(sandbox::kDemoIpadName),
                                      press_return(), close_box()});
  for (const auto& [name, value] : environment) {
    if (value)
      qputenv(name, *value);
    else
      qunsetenv(name);
  }
  QLocale::setDefault(locale_before);
  ASSERT_TRUE(run.script_done) << "stuck waiting for " << run.stuck_at << "; " << fake.last_rejection();
  EXPECT_EQ(fake.last_rejection(), "");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Signalton");
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);
}

}  // namespace
}  // namespace corvala::testing
