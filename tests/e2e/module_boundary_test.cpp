// What the web client throws reaches the program as the type it was thrown as. On Linux the client
// lives in corvala_web.so, whose copies of our types are hidden inside it: the program's catch of
// PasswordOnlyRefused (the fallback to a code) and failure_message's test for Error (the German
// text rather than "Unerwarteter Fehler") must still match across that boundary.
#include <gmock/gmock.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <unistd.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "fake_apple/fake_icloud.h"
#include "icloud/sign_in.h"
#include "sandbox/demo_account.h"
#include "tests/support/web_client_under_test.h"

namespace corvala::testing {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ::testing::StrEq;

enum class Thrown { error, password_only_refused };

struct BoundaryRow {
  const char* name;
  std::function<void(FakeICloud&)> trouble;  // after a first sign-in with the code left a trusted state
  SignIn how;
  const char* password;
  Thrown type;
  ::testing::Matcher<std::string> text;

  friend std::ostream& operator<<(std::ostream& out, const BoundaryRow& row) { return out << row.name; }
};

const BoundaryRow kRows[] = {
    // An Error the web client makes from Apple's answer.
    {"WrongPassword", [](FakeICloud& fake) { fake.expire_web_session(); }, SignIn::check_password, "falsch",
     Thrown::error,
     StrEq("Apple hat die Anmeldung abgelehnt: Apple-ID oder Passwort ist falsch (Apple-Code -20101, HTTP 401). "
           "Bitte beides in den Einstellungen prüfen und erneut anmelden.")},
    // An Error the web client makes from a libcurl failure.
    {"NetworkGone", [](FakeICloud& fake) { fake.stop(); }, SignIn::reuse_saved, sandbox::kDemoPassword, Thrown::error,
     AllOf(StartsWith("Keine Verbindung zu Apple: "),
           EndsWith(" Bitte die Internetverbindung prüfen und erneut versuchen."))},
    // The trust has run out and Apple does not let the password alone through.
    {"PasswordOnlyRouteClosed",
     [](FakeICloud& fake) {
       fake.expire_web_session();
       fake.expire_trust_tokens();
     },
     SignIn::ring_without_code, sandbox::kDemoPassword, Thrown::password_only_refused, ::testing::Not(StrEq(""))},
};

class ModuleBoundary : public ::testing::TestWithParam<BoundaryRow> {
 protected:
  void SetUp() override {
    state_dir = std::filesystem::temp_directory_path() / ("corvala-boundary-" + std::to_string(::getpid()));
    std::filesystem::remove_all(state_dir);
  }
  void TearDown() override { std::filesystem::remove_all(state_dir); }
  std::filesystem::path state_dir;
};

TEST_P(ModuleBoundary, ErrorsArriveAsTheirOwnTypeWithTheirGermanText) {
  const BoundaryRow& row = GetParam();
  FakeICloud fake;
  fake.enrol(sandbox::demo_account());
  const auto client = web_client_under_test(fake.endpoints());
#ifndef _WIN32
  Dl_info where{};
  ASSERT_NE(dladdr(*reinterpret_cast<void* const*>(client.get()), &where), 0);
  EXPECT_EQ(std::filesystem::path(where.dli_fname), std::filesystem::path(WEB_CLIENT_MODULE))
      << "the client's code is not the module's";
#endif
  {
    const auto session = client->open_session(sandbox::kDemoAppleId, sandbox::kDemoPassword, state_dir, SignIn::reuse_saved);
    ASSERT_TRUE(session->requires_2fa());
    ASSERT_TRUE(session->validate_2fa_code(sandbox::kDemoCode));
    if (!session->is_trusted_session()) session->trust_session();
  }
  row.trouble(fake);

  std::optional<Thrown> caught;
  std::string text, shown;
  try {
    const auto session = client->open_session(sandbox::kDemoAppleId, row.password, state_dir, row.how);
    for (const auto& entry : list_ios_devices(*session))
      if (entry.id == sandbox::kDemoIpadId) entry._device->play_sound();
  } catch (const PasswordOnlyRefused& e) {
    caught = Thrown::password_only_refused;
    text = e.what();
    shown = failure_message(e);
  } catch (const Error& e) {
    caught = Thrown::error;
    text = e.what();
    shown = failure_message(e);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "caught only as std::exception: " << e.what();
  }
  ASSERT_TRUE(caught.has_value()) << "nothing was thrown";
  EXPECT_EQ(*caught, row.type);
  EXPECT_THAT(text, row.text);
  EXPECT_EQ(shown, text) << "the box would not show the client's own message";
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ModuleBoundary, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<BoundaryRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvala::testing
