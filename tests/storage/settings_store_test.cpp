/*
 * Round-trips the configuration record through the real file at CONFIG_PATH: save_config writes
 * the JSON text encrypted, load_config decrypts and parses it, and the tests compare text, key
 * order and folder contents. The fixture removes the application folder around each test, so a
 * test starts as on a first run and puts any file it needs there itself. A readable file without a
 * usable record loads as an empty one, whereas a path that cannot be read or written raises an
 * Error naming it.
 */
#include "storage/settings_store.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/data_protection.h"
#include "storage/session_vault.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using test::error_message_of;
using test::read_bytes;
using test::write_bytes;

class SettingsStore : public test::FreshAppData {};

// Keeps the record's own order, so comparing the result with a list also checks where each key
// stands.
std::vector<std::string> keys_of(const Config& config) {
  std::vector<std::string> keys;
  for (const auto& item : config.items()) keys.push_back(item.key());
  return keys;
}

std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST_F(SettingsStore, PathsLieBelowAppdata) {
  // The fixture's SetUp has already asserted that APPDATA is set; a null pointer here could not
  // become a path.
  const std::filesystem::path appdata = std::getenv("APPDATA");
  EXPECT_EQ(CONFIG_PATH, appdata / "Velmora" / "config.json");
  EXPECT_EQ(SESSION_DIR, appdata / "Velmora" / "session");
}

TEST_F(SettingsStore, FirstRunGivesEmptyRecordAndCreatesNothing) {
  EXPECT_EQ(load_config(), Config::object());
  // Checks the folder, not just the file: loading must not even create the directory.
  EXPECT_FALSE(std::filesystem::exists(CONFIG_PATH.parent_path()));
}

TEST_F(SettingsStore, WritesTheExactJsonTextProtected) {
  Config sample = Config::object();
  sample["apple_id"] = "jörg.müller@example.com";
  sample["device_id"] = "Qk9HVVMtSUQ=";
  sample["device_name"] = "Jörgs iPhone";
  sample["device_model"] = "iPhone 15 Pro";
  const struct {
    const char* name;
    Config record;
    std::string text;
  } cases[] = {
      {"sample record", sample,
       "{\n"
       "  \"apple_id\": \"jörg.müller@example.com\",\n"
       "  \"device_id\": \"Qk9HVVMtSUQ=\",\n"
       "  \"device_name\": \"Jörgs iPhone\",\n"
       "  \"device_model\": \"iPhone 15 Pro\"\n"
       "}"},
      {"empty record", Config::object(), "{}"},
  };
  for (const auto& [name, record, text] : cases) {
    SCOPED_TRACE(name);
    // The cases share one folder, so the second save also covers replacing an existing file.
    save_config(record);
    const std::string blob = read_bytes(CONFIG_PATH);
    EXPECT_EQ(blob.find("apple_id"), std::string::npos) << "configuration readable on disk";
    EXPECT_EQ(_dpapi_decrypt(blob), text);
    EXPECT_EQ(load_config().dump(), record.dump());  // same keys, values and order
    // A temporary file left behind by the save would show up as a second entry.
    EXPECT_EQ(folder_entries(CONFIG_PATH.parent_path()), std::vector<std::filesystem::path>{"config.json"});
  }
}

TEST_F(SettingsStore, UnknownKeysSurviveInTheirPlace) {
  save_config(Config::parse(R"({"zz_theme": {"dark": true, "size": [1, 2]}, "apple_id": "a@b.de"})"));
  Config config = load_config();
  config["device_id"] = "ID-1";
  save_config(config);

  const Config reloaded = load_config();
  // zz_theme was first in the file and stays first, and the new device_id goes last. Alphabetical
  // storage would give apple_id, device_id, zz_theme.
  EXPECT_EQ(keys_of(reloaded), (std::vector<std::string>{"zz_theme", "apple_id", "device_id"}));
  EXPECT_EQ(reloaded["zz_theme"], Config::parse(R"({"dark": true, "size": [1, 2]})"));
}

TEST_F(SettingsStore, UnusableFileLoadsAsEmptyRecordUntouchedAndIsReplacedBySave) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain JSON", R"({"apple_id": "a@b.de"})"},
      {"empty file", ""},
      {"random bytes", std::string("\x01\x02\x03\xff\xfe", 5)},
      {"protected array", _dpapi_encrypt("[1, 2]")},
      {"protected string", _dpapi_encrypt("\"apple_id\"")},
      {"protected number", _dpapi_encrypt("42")},
      {"protected null", _dpapi_encrypt("null")},
      {"protected broken JSON", _dpapi_encrypt(R"({"apple_id": )")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(CONFIG_PATH, bytes);
    EXPECT_EQ(load_config(), Config::object());
    // Loading must not rewrite or delete what it could not use.
    EXPECT_EQ(read_bytes(CONFIG_PATH), bytes);
  }
  // The last case's bytes are still on disk, so this save has to replace an unusable file.
  save_config(Config{{"apple_id", "neu@example.com"}});
  EXPECT_EQ(load_config(), (Config{{"apple_id", "neu@example.com"}}));
}

TEST_F(SettingsStore, UnreadableFileIsReportedNamingIt) {
  std::filesystem::create_directories(CONFIG_PATH);  // a folder where the file should be
  const std::string message = error_message_of([] { load_config(); });
  // Without a throw the message would be "(no error)", which fails this check too.
  EXPECT_NE(message.find("config.json"), std::string::npos) << message;
}

TEST_F(SettingsStore, FailedSaveIsReported) {
  // Going up twice from config.json gives the APPDATA folder; a plain file named Velmora there
  // keeps the save from creating its directory.
  write_bytes(CONFIG_PATH.parent_path().parent_path() / "Velmora", "a file where the folder should be");
  const std::string message = error_message_of([] { save_config(Config{{"apple_id", "a@b.de"}}); });
  EXPECT_NE(message.find("Velmora"), std::string::npos) << message;
}

}  // namespace
}  // namespace corvala
