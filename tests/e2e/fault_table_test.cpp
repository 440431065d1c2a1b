// Faults end to end: each row sets up trouble at the fake Apple, lets the user meet it in the real
// program and checks the box the user sees and that nothing is lost: the configuration file and the
// keyring unchanged, no plain session file, and, once the trouble is gone, the next start rings the
// iPad without asking for a code.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "app/ring_outcome.h"
#include "icloud/sign_in.h"
#include "tests/e2e/e2e_fixture.h"

namespace corvala::testing {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using corvala::testing::AccountLock;
using corvala::testing::Delivery;
using corvala::testing::CodeDeliveryRefusal;
using corvala::testing::Pause2fa;
using corvala::testing::RegionAnswer;
using corvala::testing::WebSessionGrant;

enum class Route {
  play,            // Return in the main window
  settings_login,  // sign in again in the settings with `typed_password`, then cancel
};

struct FaultRow {
  const char* name;
  Route route;
  std::function<void(FakeICloud&)> trouble;  // before the program starts
  // Stops the fake ("network gone") once it holds the request that lists the devices.
  bool cut_network_mid_request = false;
  bool corrupt_session_copies = false;
  const char* typed_password = nullptr;
  bool asks_code = false;
  // The box the user sees.
  QMessageBox::Icon icon = QMessageBox::Critical;
  const char* title = "Fehler";
  ::testing::Matcher<std::string> text = ::testing::_;
  bool rings = false;
  // Whether the next start, with the trouble gone, has to ask for a code again.
  bool next_start_asks_code = false;
  // A change of the account at Apple (new terms, a new password ...), undone before the next start.
  std::function<void(FakeAccount&)> account_change = nullptr;
  // What else the fake must have seen in this run.
  std::function<void(const FakeICloud&)> check = [](const FakeICloud&) {};
  // The account lives on Apple's China hosts (from the earlier sign-in on).
  bool china_account = false;

  friend std::ostream& operator<<(std::ostream& out, const FaultRow& row) { return out << row.name; }
};

constexpr const char* kWrongPasswordText =
    "Apple hat die Anmeldung abgelehnt: Apple-ID oder Passwort ist falsch (Apple-Code -20101, HTTP 401). "
    "Bitte beides in den Einstellungen prüfen und erneut anmelden.";

Fault fault(Endpoint endpoint, int status, int times = 1, std::chrono::milliseconds delay = {}) {
  Fault f;
  f.endpoint = endpoint;
  f.status = status;
  f.times = times;
  f.delay = delay;
  return f;
}

void flip_bytes_in_the_middle(const std::filesystem::path& path) {
  std::string bytes = read_bytes(path);
  ASSERT_GT(bytes.size(), 8u) << path;
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The trust bought with a code has run out (about 30 days), and so has the web session.
void trust_lapsed(FakeICloud& fake, Pause2fa route) {
  fake.expire_web_session();
  fake.expire_trust_tokens();
  fake.set(&Switches::pause2fa, route);
}

int sign_in_attempts(const FakeICloud& fake) { return fake.requests(Endpoint::signin_init); }

constexpr const char* kRungText = "✅ Signalton wird auf «Annas iPad» abgespielt.";

const FaultRow kRows[] = {
    // The user types a wrong password in the settings and signs in; the stored web session has run
    // out, so Apple gets to check the password.
    {.name = "WrongPassword",
     .route = Route::settings_login,
     .trouble = [](FakeICloud& fake) { fake.expire_web_session(); },
     .typed_password = "falsches Passwort",
     .text = StrEq(kWrongPasswordText),
     // A refused password clears the stored trust along with the session (the client's rule for a
     // definitive refusal), so the right password needs a code again.
     .next_start_asks_code = true},
    // The same while the stored web session is still good: the settings have Apple check the typed
    // password anyway, so a mistyped one never reaches the keyring.
    {.name = "WrongPasswordWhileTheSessionIsStillValid",
     .route = Route::settings_login,
     .trouble = [](FakeICloud&) {},
     .typed_password = "falsches Passwort",
     .text = StrEq(kWrongPasswordText),
     .next_start_asks_code = true},
    {.name = "AppleRefusesSignIns",
     .route = Route::play,
     // The web session has run out, so this start must sign in with the password, and Apple says 503.
     .trouble =
         [](FakeICloud& fake) {
           fake.expire_web_session();
           fake.add_fault(fault(Endpoint::signin_init, 503, 10));
         },
     .text = StrEq("Apple nimmt im Moment keine Anmeldungen an (zu viele Versuche). Bitte in einigen Minuten "
                   "erneut versuchen.")},
    {.name = "DeviceRemovedFromAccount",
     .route = Route::play,
     .trouble = [](FakeICloud& fake) { fake.remove_device(sandbox::kDemoAppleId, sandbox::kDemoIpadId); },
     .title = "Gerät nicht gefunden",
     .text = StrEq("Das gespeicherte Gerät ist nicht mehr verfügbar.")},
    {.name = "NetworkGoneMidRequest",
     .route = Route::play,
     .trouble =
         [](FakeICloud& fake) {
           for (const auto listing : {Endpoint::init_client, Endpoint::refresh_client})
             fake.add_fault(fault(listing, 0, 1, std::chrono::minutes(10)));
         },
     .cut_network_mid_request = true,
     // libcurl's cause, in German, stands in the middle.
     .text = AllOf(StartsWith("Keine Verbindung zu Apple: "),
                   EndsWith(" Bitte die Internetverbindung prüfen und erneut versuchen."))},
    {.name = "CorruptedSessionCopies",
     .route = Route::play,
     .trouble = [](FakeICloud&) {},
     .corrupt_session_copies = true,
     .asks_code = true,
     .icon = QMessageBox::Information,
     .title = "Signalton",
     .text = StrEq("✅ Signalton wird auf «Annas iPad» abgespielt."),
     .rings = true},
    {.name = "NewTermsWaitingOnIcloudCom",
     .route = Route::play,
     .trouble = [](FakeICloud&) {},
     .text = StrEq("„Wo ist?“ listet keine Geräte: Apple wartet vermutlich darauf, dass du neue Nutzungsbedingungen "
                   "akzeptierst. Bitte icloud.com/find einmal im Browser öffnen, dich anmelden, die Bedingungen "
                   "akzeptieren und es dann erneut versuchen."),
     .account_change = [](FakeAccount& a) { a.terms_pending = true; },
     .check =
         [](const FakeICloud& fake) {
           EXPECT_EQ(fake.requests(Endpoint::get_terms) + fake.requests(Endpoint::repair_done), 0);
         }},
    // Apple has locked the account: the message sends the user to iforgot.apple.com, and the ring
    // tries no second sign-in (each one could lock the account again).
    {.name = "AccountLockedAtApple",
     .route = Route::play,
     .trouble =
         [](FakeICloud& fake) {
           fake.expire_web_session();
           fake.set(&Switches::account_lock, AccountLock::complete_403);
         },
     .text = AllOf(HasSubstr("iforgot.apple.com"), Not(HasSubstr("später")), Not(HasSubstr("vorübergehend"))),
     .check =
         [](const FakeICloud& fake) {
           EXPECT_EQ(fake.requests(Endpoint::signin_complete), 1);
           const auto exchanges = fake.exchanges();
           ASSERT_FALSE(exchanges.empty());
           EXPECT_EQ(exchanges.back().endpoint, Endpoint::signin_complete);
         }},
    // The Find My cookie has aged: Apple's first list leaves the iPad out, a refresh lists it.
    {.name = "FirstDeviceListWithoutTheIpad",
     .route = Route::play,
     .trouble =
         [](FakeICloud& fake) {
           fake.age_find_my_cookies();
           fake.set(&Switches::partial_first_list, true);
         },
     .icon = QMessageBox::Information,
     .title = "Signalton",
     .text = StrEq(kRungText),
     .rings = true,
     .account_change =
         [](FakeAccount& a) {
           for (FakeDevice& device : a.devices)
             if (device.id == sandbox::kDemoIpadId) device.late_in_first_list = true;
         },
     .check = [](const FakeICloud& fake) { EXPECT_EQ(fake.requests(Endpoint::refresh_client), 1); }},
    {.name = "ValidateThrottled",
     .route = Route::play,
     .trouble = [](FakeICloud& fake) { fake.add_fault(fault(Endpoint::validate, 503)); },
     .text = StrEq("Apple nimmt im Moment keine Anmeldungen an (zu viele Versuche). Bitte in einigen Minuten "
                   "erneut versuchen."),
     .check = [](const FakeICloud& fake) { EXPECT_EQ(sign_in_attempts(fake), 0) << "no sign-in after a 503"; }},
    {.name = "PlaySoundMisdirectedOnce",
     .route = Route::play,
     .trouble = [](FakeICloud& fake) { fake.add_fault(fault(Endpoint::play_sound, 421)); },
     .icon = QMessageBox::Information,
     .title = "Signalton",
     .text = StrEq("✅ Signalton wird auf «Annas iPad» abgespielt."),
     .rings = true,
     .check =
         [](const FakeICloud& fake) {
           EXPECT_EQ(sign_in_attempts(fake), 0);
           EXPECT_EQ(fake.requests(Endpoint::play_sound), 2);
           EXPECT_TRUE(fake.exchanges().back().new_connection) << "the repeat must come on a new connection";
         }},
    // The lost iPhone is where the code would go: with the trust run out, Return rings on the
    // password alone, with no dialog, and leaves the saved state as it was.
    {.name = "TrustLapsedRingsWithoutCode",
     .route = Route::play,
     .trouble = [](FakeICloud& fake) { trust_lapsed(fake, Pause2fa::on); },
     .icon = QMessageBox::Information,
     .title = "Signalton",
     // Apple e-mails the owner about that sign-in: the box says where the e-mail came from.
     .text = StrEq(success_text(QStringLiteral("Annas iPad"), RingNotes{std::nullopt, true}).toStdString()),
     .rings = true,
     // The password-only session is not kept and the trust is still gone: the next start (Apple's
     // route closed again) asks for the code.
     .next_start_asks_code = true,
     .check =
         [](const FakeICloud& fake) {
           EXPECT_FALSE(fake.second_factor_touched());
           ASSERT_EQ(fake.complete_calls().size(), 1u);
           EXPECT_TRUE(fake.complete_calls()[0].pause2fa);
         }},
    {.name = "WrongPasswordWithTrustLapsed",
     .route = Route::play,
     .trouble = [](FakeICloud& fake) { trust_lapsed(fake, Pause2fa::on); },
     .text = StrEq(kWrongPasswordText),
     .next_start_asks_code = true,
     // The password was changed at Apple; the keyring still holds the old one.
     .account_change = [](FakeAccount& a) { a.password = "ein neues Passwort"; },
     .check = [](const FakeICloud& fake) { EXPECT_FALSE(fake.second_factor_touched()); }},
    // The stored state is lost, so the China account signs in anew; Apple's global host sends it to
    // the China hosts with a 302, which is an answer, not a redirect to follow.
    {.name = "ChinaAccountSentOnWith302",
     .route = Route::play,
     .trouble = [](FakeICloud& fake) { fake.set(&Switches::region_answer, RegionAnswer::domain_302_with_location); },
     .corrupt_session_copies = true,
     .asks_code = true,
     .icon = QMessageBox::Information,
     .title = "Signalton",
     .text = StrEq(kRungText),
     .rings = true,
     .check =
         [](const FakeICloud& fake) {
           int sent_on = 0;
           for (const auto& exchange : fake.exchanges()) {
             EXPECT_NE(exchange.host, "www.icloud.test.cn") << "a redirect was followed";
             if (exchange.endpoint == Endpoint::account_login && exchange.status == 302) ++sent_on;
           }
           EXPECT_GE(sent_on, 1);
           EXPECT_EQ(fake.play_sound_calls().back().status, 200);
         },
     .china_account = true},
    // "Access iCloud Data on the Web" switched off (turning on Advanced Data Protection can do that):
    // Apple signs the trusted account in but hands out no web token. A code would not help.
    {.name = "WebAccessOffAtApple",
     .route = Route::play,
     .trouble =
         [](FakeICloud& fake) {
           fake.expire_web_cookies();
           fake.set(&Switches::web_session_grant, WebSessionGrant::no_web_token);
         },
     .text = StrEq("Apple hat für diese Apple-ID keine vollständige Web-Sitzung freigegeben; ein neuer "
                   "Bestätigungscode hilft dabei nicht. Bitte einmal im Browser auf icloud.com anmelden und "
                   "ausstehende Nutzungsbedingungen akzeptieren. Ist „Erweiterter Datenschutz für iCloud“ "
                   "eingeschaltet, bitte auf dem iPhone unter Einstellungen → [Name] → iCloud „Auf iCloud-Daten im "
                   "Web zugreifen“ einschalten. Danach erneut versuchen."),
     .check =
         [](const FakeICloud& fake) {
           EXPECT_FALSE(fake.second_factor_touched());
           EXPECT_EQ(fake.requests(Endpoint::play_sound), 0);
         }},
    // Apple refuses the code request of a sign-in that replays the stored state: one clean sign-in,
    // whose code request passes, and one dialog for its code.
    {.name = "CodeRequestRefusedAfterStoredState",
     .route = Route::play,
     .trouble =
         [](FakeICloud& fake) {
           trust_lapsed(fake, Pause2fa::off);
           fake.set(&Switches::code_delivery_refusal, CodeDeliveryRefusal::push_403_on_replayed_state);
           fake.mark_restart();
         },
     .asks_code = true,
     .icon = QMessageBox::Information,
     .title = "Signalton",
     .text = StrEq(kRungText),
     .rings = true,
     .check =
         [](const FakeICloud& fake) {
           std::vector<int> deliveries;
           for (const auto& exchange : fake.exchanges())
             if (exchange.endpoint == Endpoint::device_code_request) deliveries.push_back(exchange.status);
           EXPECT_EQ(deliveries, (std::vector<int>{403, 202}));
           EXPECT_EQ(fake.codes_pushed(), 1);
           const auto completes = fake.complete_calls();
           ASSERT_GE(completes.size(), 2u);
           EXPECT_TRUE(completes[completes.size() - 2].replayed_state);
           EXPECT_FALSE(completes.back().replayed_state);
           EXPECT_FALSE(completes.back().trust_token_sent);
         }},
    {.name = "PlaySoundMisdirectedTwice",
     .route = Route::play,
     .trouble = [](FakeICloud& fake) { fake.add_fault(fault(Endpoint::play_sound, 421, 2)); },
     .icon = QMessageBox::Information,
     .title = "Signalton",
     .text = StrEq(kRungText),
     .rings = true,
     .check =
         [](const FakeICloud& fake) {
           EXPECT_EQ(sign_in_attempts(fake), 0);
           EXPECT_EQ(fake.requests(Endpoint::play_sound), 3);
           for (const auto& exchange : fake.exchanges())
             EXPECT_FALSE(exchange.misdirected_again) << "a request went out on a connection that answered 421";
         }},
};

// Apple does not let the password alone through: the ring goes on the normal way, with exactly one
// more sign-in and one code.
const Pause2fa kClosedRoutes[] = {Pause2fa::off, Pause2fa::no_session_token, Pause2fa::no_one_factor_launch,
                                  Pause2fa::find_my_421, Pause2fa::find_my_450};
const char* const kClosedRouteNames[] = {"RouteClosed", "RouteWithoutSessionToken", "RouteWithoutOneFactorLaunch",
                                         "RouteFindMy421", "RouteFindMy450"};

std::vector<FaultRow> all_rows() {
  std::vector<FaultRow> rows(std::begin(kRows), std::end(kRows));
  for (std::size_t i = 0; i < std::size(kClosedRoutes); ++i) {
    const Pause2fa route = kClosedRoutes[i];
    rows.push_back({.name = kClosedRouteNames[i],
                    .route = Route::play,
                    .trouble = [route](FakeICloud& fake) { trust_lapsed(fake, route); },
                    .asks_code = true,
                    .icon = QMessageBox::Information,
                    .title = "Signalton",
                    .text = StrEq("✅ Signalton wird auf «Annas iPad» abgespielt."),
                    .rings = true,
                    .check =
                        [](const FakeICloud& fake) {
                          EXPECT_EQ(fake.code_deliveries(Delivery::device_push) + fake.code_deliveries(Delivery::sms), 1);
                          const auto completes = fake.complete_calls();
                          ASSERT_EQ(completes.size(), 2u);
                          EXPECT_TRUE(completes[0].pause2fa);
                          EXPECT_FALSE(completes[1].pause2fa);
                          EXPECT_TRUE(completes[1].trust_token_sent);
                        }});
  }
  return rows;
}

class FaultTable : public EndToEnd, public ::testing::WithParamInterface<FaultRow> {
 protected:
  // A user who set everything up earlier: the iPad chosen and saved, the password in the keyring,
  // a trusted session sealed on disk.
  void sign_in_earlier() {
    account.dsid = "20000000042";  // kept when a row changes the account at Apple
    fake.enrol(account);
    save_config(Config{{"apple_id", sandbox::kDemoAppleId},
                       {"device_id", sandbox::kDemoIpadId},
                       {"device_name", sandbox::kDemoIpadName},
                       {"device_model", "iPad Air"}});
    set_password(KEYRING_SERVICE, sandbox::kDemoAppleId, sandbox::kDemoPassword);
    {
      SessionDoor door(sandbox::kDemoAppleId);
      ASSERT_TRUE(door.open());
      const auto client = web_client_under_test(fake.endpoints());
      const auto session = get_api(*client, door, sandbox::kDemoPassword,
                                   [] { return std::optional<std::string>(sandbox::kDemoCode); });
      ASSERT_EQ(list_ios_devices(*session).size(), 4u);
    }
    ASSERT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});
    config_before = read_bytes(CONFIG_PATH);
    fake.reset_counters();
  }

  std::vector<UserStep> user_steps(const FaultRow& row) {
    std::vector<UserStep> steps;
    if (row.route == Route::settings_login) {
      steps = {open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, row.typed_password), close_box(),
               cancel_settings(), quit()};
      return steps;
    }
    steps.push_back(press_return());
    if (row.cut_network_mid_request)
      steps.push_back(meanwhile(
          "the device list request at the fake",
          [this] { return fake.requests(Endpoint::init_client) + fake.requests(Endpoint::refresh_client) > 0; },
          [this] { fake.stop(); }));
    if (row.asks_code) steps.push_back(enter_two_fa_code(sandbox::kDemoCode));
    steps.push_back(close_box());
    if (!row.rings) steps.push_back(quit());
    return steps;
  }

  std::string config_before;
};

TEST_P(FaultTable, ShowsTheBoxAndLosesNothing) {
  const FaultRow& row = GetParam();
  account.china = row.china_account;
  sign_in_earlier();
  if (HasFatalFailure()) return;
  if (row.corrupt_session_copies)
    for (auto copy : _session_file_paths(sandbox::kDemoAppleId)) flip_bytes_in_the_middle(copy += ".enc");
  row.trouble(fake);
  if (row.account_change) {
    FakeAccount changed = account;
    row.account_change(changed);
    fake.enrol(changed);
  }

  const ProgramRun run = run_program(user_steps(row));
  std::cout << row.name << ": requests at the fake: " << trace() << "\n";
  ASSERT_TRUE(run.script_done) << "stuck waiting for " << run.stuck_at;
  EXPECT_EQ(run.ended_by_program, row.rings);
  EXPECT_EQ(run.two_fa_dialogs, row.asks_code ? 1 : 0);
  ASSERT_EQ(boxes.size(), 1u);
  std::cout << row.name << ": \"" << boxes[0].title << "\" box: " << boxes[0].text << "\n";
  EXPECT_EQ(boxes[0].icon, row.icon);
  EXPECT_EQ(boxes[0].title, row.title);
  EXPECT_THAT(boxes[0].text, row.text);
  const auto calls = fake.play_sound_calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const PlaySoundCall& call) { return call.status == 200; }),
            row.rings ? 1 : 0);
  row.check(fake);

  // Nothing lost.
  EXPECT_EQ(read_bytes(CONFIG_PATH), config_before) << "the configuration file changed";
  const auto password = stored_password();
  EXPECT_TRUE(password && *password == sandbox::kDemoPassword) << "the stored password changed";
  EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});

  // The trouble gone, the next start rings, without a code unless the row says otherwise.
  if (!fake.running()) fake.start();
  fake.reset_switches();
  if (row.account_change) fake.enrol(account);
  for (const auto& device : account.devices)
    if (device.id == sandbox::kDemoIpadId) fake.add_device(sandbox::kDemoAppleId, device);
  fake.reset_counters();
  boxes.clear();
  std::vector<UserStep> next_steps{press_return()};
  if (row.next_start_asks_code) next_steps.push_back(enter_two_fa_code(sandbox::kDemoCode));
  next_steps.push_back(close_box());
  const ProgramRun next = run_program(std::move(next_steps));
  std::cout << row.name << ": next start: " << trace() << "\n";
  ASSERT_TRUE(next.script_done) << "next start: stuck waiting for " << next.stuck_at;
  EXPECT_EQ(next.two_fa_dialogs, row.next_start_asks_code ? 1 : 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Signalton") << boxes[0].text;
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, FaultTable, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvala::testing
