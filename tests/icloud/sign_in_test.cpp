/*
 * Tests the two steps of a sign-in, get_api and list_ios_devices, against a scripted client that
 * plays Apple's side and counts what it is asked. A test sets the client's fields first, runs the
 * step, and then reads the counters or the error text. get_api also needs a SessionDoor that is
 * open, because the door unseals the session files before the client reads them and seals them
 * again when it closes. The last test works on the door alone and covers when a session kept in
 * memory may go on without unsealing.
 */
#include "icloud/sign_in.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/line_ends.h"
#include "storage/session_vault.h"
#include "tests/support/scripted_client.h"

namespace corvala {
namespace {

using testing::ScriptedClient;
using testing::ScriptedDevice;
using json = nlohmann::json;

// Catches only Error, so an exception of another type leaves the function and fails the test. A
// call that throws nothing gives "(no error)", which then shows up in the failed comparison.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- list_ios_devices ----------------------------------------------------------------------

struct DeviceRow {
  const char* what;
  json record;
  // Holds deviceDisplayName, the model that decides whether a device is listed. Its name wins over
  // the record's unless it is empty or absent.
  json status;
  std::optional<std::string> listed_as;  // none: left out
  // Stays empty for rows that are left out, where it is not compared.
  std::string model = {};
};

// The match on the model is case-sensitive: "iphone 12" is left out, as is a device without a
// model. A missing id does not exclude a device. Without a name in status and record, the entry is
// called "Unbekannt".
TEST(ListIosDevices, KeepsIosDevicesInClientOrderWithNameFallbacks) {
  const std::vector<DeviceRow> rows = {
      {"iPhone", {{"id", "d1"}, {"name", "Alices iPhone"}}, {{"name", "Alices iPhone"}, {"deviceDisplayName", "iPhone 13"}},
       "Alices iPhone", "iPhone 13"},
      {"MacBook Air", {{"id", "d2"}, {"name", "Mac"}}, {{"name", "Mac"}, {"deviceDisplayName", "MacBook Air"}}, std::nullopt},
      {"iPad Pro", {{"id", "d3"}, {"name", "Tablet"}}, {{"name", "Tablet"}, {"deviceDisplayName", "iPad Pro"}}, "Tablet",
       "iPad Pro"},
      {"Apple Watch", {{"id", "d4"}, {"name", "Uhr"}}, {{"name", "Uhr"}, {"deviceDisplayName", "Apple Watch"}}, std::nullopt},
      {"lower-case iphone", {{"id", "d5"}, {"name", "x"}}, {{"name", "x"}, {"deviceDisplayName", "iphone 12"}}, std::nullopt},
      {"empty status name, record name", {{"id", "d6"}, {"name", "Küche"}}, {{"name", ""}, {"deviceDisplayName", "iPod touch"}},
       "Küche", "iPod touch"},
      {"no name anywhere", {{"id", "d7"}}, {{"deviceDisplayName", "iPhone SE"}}, "Unbekannt", "iPhone SE"},
      {"status name wins over record", {{"id", "d8"}, {"name", "alt"}}, {{"name", "neu"}, {"deviceDisplayName", "iPad mini"}},
       "neu", "iPad mini"},
      {"no model", {{"id", "d9"}, {"name", "?"}}, {{"name", "?"}}, std::nullopt},
      {"no id", {{"name", "ohne id"}}, {{"name", "ohne id"}, {"deviceDisplayName", "iPhone 15"}}, "ohne id", "iPhone 15"},
  };
  ScriptedClient client;
  // Devices go in row by row, so a row's index is also its device's index in device_list. The
  // handle check below depends on that.
  for (const auto& row : rows) client.session->device_list.push_back(std::make_shared<ScriptedDevice>(row.record, row.status));

  const auto entries = list_ios_devices(*client.session);

  // Pointers into rows, which is const and does not move, so they stay valid. Six of the ten rows
  // are expected.
  std::vector<const DeviceRow*> expected;
  for (const auto& row : rows)
    if (row.listed_as) expected.push_back(&row);
  // Has to stop the test on a mismatch, because the loop indexes expected with the size of
  // entries.
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const DeviceRow& row = *expected[i];
    SCOPED_TRACE(row.what);
    EXPECT_EQ(entries[i].name, *row.listed_as);
    EXPECT_EQ(entries[i].model, row.model);
    // The row without an id expects an empty string here.
    EXPECT_EQ(entries[i].id, row.record.value("id", ""));
    // The handle is the client's own device, so a later play reaches the right one.
    auto index = std::find_if(rows.begin(), rows.end(), [&](const DeviceRow& r) { return &r == &row; }) - rows.begin();
    // The index counts the left-out rows too. The second entry, "Tablet", is row 2, because the
    // MacBook in row 1 is not listed, so its handle must be device_list[2].
    EXPECT_EQ(entries[i]._device, client.session->device_list[index]);
  }
}

// Covers both ways to an empty list: devices that are all filtered out, and an account with no
// devices.
TEST(ListIosDevices, AccountWithoutIosDevicesGivesEmptyList) {
  ScriptedClient client;
  client.session->device_list = {testing::make_device("m", "Mac", "MacBook Air"),
                                 testing::make_device("w", "Uhr", "Apple Watch Series 9")};
  EXPECT_TRUE(list_ios_devices(*client.session).empty());
  client.session->device_list.clear();
  EXPECT_TRUE(list_ios_devices(*client.session).empty());
}

TEST(ListIosDevices, ClientErrorPassesUnchanged) {
  ScriptedClient client;
  client.session->list_error = "Keine Verbindung zu Apple.";
  EXPECT_EQ(error_of([&] { list_ios_devices(*client.session); }), "Keine Verbindung zu Apple.");
}

// ---- get_api -------------------------------------------------------------------------------

struct GetApi : ::testing::Test {
  ScriptedClient client;
  int callback_calls = 0;
  // What the user types at the prompt; no value stands for a cancelled prompt.
  std::optional<std::string> answer;
  // Reads answer through this at the moment of the call, so a test can set it after the fixture is
  // built.
  TwoFaCallback callback = [this]() -> std::optional<std::string> {
    ++callback_calls;
    return answer;
  };
  std::vector<std::unique_ptr<SessionDoor>> doors;  // closed (sealed) when the test ends

  // Gives the same door for the same Apple ID, so a test can call it again to reach the door it
  // opened before. The doors are held by pointer, so a returned reference stays valid when the
  // vector grows.
  SessionDoor& opened(const std::string& apple_id) {
    for (auto& door : doors)
      if (door->apple_id() == apple_id) return *door;
    doors.push_back(std::make_unique<SessionDoor>(apple_id));
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a reference.
    EXPECT_TRUE(doors.back()->open());
    return *doors.back();
  }
};

TEST_F(GetApi, AccountWithoutTwoFactorNeverAsksForACode) {
  auto session = get_api(client, opened("alice@example.com"), "pw", callback);
  EXPECT_EQ(session, client.session);
  EXPECT_EQ(callback_calls, 0);
  EXPECT_EQ(client.session->codes_checked, 0);
  EXPECT_EQ(client.last_apple_id, "alice@example.com");
  EXPECT_EQ(client.last_password, "pw");
  EXPECT_EQ(client.last_state_dir, SESSION_DIR.string());
}

TEST_F(GetApi, ValidCodeIsCheckedAndUntrustedSessionTrustedOnce) {
  // The code starts with a zero, so it would be changed if it were ever handled as a number on its
  // way to the client.
  client.session->needs_2fa = true;
  client.session->accepted_code = "042917";
  answer = "042917";
  get_api(client, opened("alice@example.com"), "pw", callback);
  EXPECT_EQ(callback_calls, 1);
  ASSERT_EQ(client.session->codes_seen, std::vector<std::string>{"042917"});  // handed on as typed
  EXPECT_EQ(client.session->trust_calls, 1);
}

TEST_F(GetApi, SessionTrustedAfterValidationIsNotTrustedAgain) {
  client.session->needs_2fa = true;
  client.session->accepted_code = "123456";
  // The session already counts as trusted when the code has been accepted, so get_api must skip
  // the trust request.
  client.session->trusted = true;
  answer = "123456";
  get_api(client, opened("alice@example.com"), "pw", callback);
  EXPECT_EQ(client.session->trust_calls, 0);
}

// A cancelled prompt and an empty code end before the client checks anything. A wrong code reaches
// it once. In none of these cases may the session be trusted.
TEST_F(GetApi, CancelOrEmptyCodeAndWrongCodeGiveTheirMessages) {
  struct Row {
    std::optional<std::string> answer;
    const char* message;
    int codes_checked;
  };
  const Row rows[] = {
      {std::nullopt, "2FA-Code wurde nicht eingegeben.", 0},
      {"", "2FA-Code wurde nicht eingegeben.", 0},
      {"000000", "Ungültiger 2FA-Code.", 1},
  };
  for (const auto& row : rows) {
    ScriptedClient fresh;
    fresh.session->needs_2fa = true;
    fresh.session->accepted_code = "123456";
    answer = row.answer;
    SCOPED_TRACE(row.message);
    EXPECT_EQ(error_of([&] { get_api(fresh, opened("a@b.c"), "pw", callback); }), row.message);
    EXPECT_EQ(fresh.session->codes_checked, row.codes_checked);
    EXPECT_EQ(fresh.session->trust_calls, 0);
  }
}

TEST_F(GetApi, ClientErrorPassesUnchanged) {
  client.open_error = "Apple-ID oder Passwort ist falsch.";
  EXPECT_EQ(error_of([&] { get_api(client, opened("a@b.c"), "pw", callback); }), "Apple-ID oder Passwort ist falsch.");
  // The error comes from opening the client, before any question about a code.
  EXPECT_EQ(callback_calls, 0);
}

TEST_F(GetApi, UnsealsTheSessionFilesBeforeTheClientOpens) {
  const std::string apple_id = "unseal.test@example.com";
  const auto paths = _session_file_paths(apple_id);
  create_private_directories(SESSION_DIR);
  write_file_atomically(paths[0], "# Netscape HTTP Cookie File\n");
  write_file_atomically(paths[1], "{\"format\":1}\n");
  // Sealing removes the plain files, which the next line confirms. Otherwise the reads below could
  // see the files written here instead of unsealed ones.
  _encrypt_session_files(apple_id);
  ASSERT_FALSE(std::filesystem::exists(paths[0]));

  std::string jar_seen, session_seen;
  // Runs when get_api opens the client, so the strings hold what was on disk at that moment.
  // Reading after get_api would not prove the order.
  client.before_open = [&] {
    jar_seen = read_file(paths[0]);
    session_seen = read_file(paths[1]);
  };
  get_api(client, opened(apple_id), "pw", callback);
  // Unsealed as text files of this platform (CRLF on Windows).
  EXPECT_EQ(jar_seen, "# Netscape HTTP Cookie File" + std::string(native_line_end));
  EXPECT_EQ(session_seen, "{\"format\":1}" + std::string(native_line_end));
  // Finds the door opened above and closes it, which must take the plain cookie file away again.
  opened(apple_id).close();
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
}

TEST_F(GetApi, NothingOpensWithoutAnOpenDoor) {
  // Never opened, so get_api must refuse with its own message before it touches the client.
  SessionDoor closed("closed@example.com");
  EXPECT_EQ(error_of([&] { get_api(client, closed, "pw", callback); }), "Die Sitzungsdateien sind nicht geöffnet.");
  EXPECT_EQ(client.opens, 0);
}

// A session kept in memory after its door closed may go on without unsealing only while the sealed
// copies hold exactly what it sealed; once another run sealed newer ones, they are unsealed for it.
TEST_F(GetApi, KeptSessionGoesOnOnlyWhileTheSealedCopiesAreUnchanged) {
  const std::string apple_id = "kept@example.com";
  const auto paths = _session_file_paths(apple_id);
  SessionDoor door(apple_id);
  ASSERT_TRUE(door.open());
  write_file_atomically(paths[0], "# Netscape HTTP Cookie File\n");
  write_file_atomically(paths[1], "{\"format\":1}\n");
  door.close();
  ASSERT_TRUE(door.sealed());
  // A copy, so that later opening and closing of the door does not change what is compared.
  const SealedCopies kept = *door.sealed();
  EXPECT_FALSE(SessionFilesLock::held_in_this_process(apple_id));

  // Passing the kept copies lets the door compare them with the sealed files. They match, so it
  // opens without writing the plain files.
  ASSERT_TRUE(door.open({}, &kept));
  EXPECT_TRUE(door.kept_session_current());
  EXPECT_FALSE(std::filesystem::exists(paths[1]));  // not unsealed: no keyring, no write
  door.close();
  EXPECT_EQ(*door.sealed(), kept);  // nothing written, nothing sealed anew

  {
    // Opens, writes a newer session file and seals it when the block ends, so the sealed copies no
    // longer equal kept.
    SessionDoor other_run(apple_id);
    ASSERT_TRUE(other_run.open());
    write_file_atomically(paths[1], "{\"format\":1,\"newer\":true}\n");
  }
  // The same call as before now finds other sealed copies. The kept session is out of date, and
  // the newer file is unsealed for the door.
  ASSERT_TRUE(door.open({}, &kept));
  EXPECT_FALSE(door.kept_session_current());
  EXPECT_EQ(read_file(paths[1]), "{\"format\":1,\"newer\":true}" + std::string(native_line_end));
  door.close();
}

}  // namespace
}  // namespace corvala
