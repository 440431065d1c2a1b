/*
 * Checks which names count as leftovers of an interrupted write, and which leftovers start-up and
 * sealing delete. The first test passes single names to temporary_target. The fixture tests fill
 * the program's folder, run remove_stale_temporaries or _encrypt_session_files, and compare the
 * whole remaining tree with the expected names, so a file removed by mistake fails just like one
 * left behind. Start-up clears the leftovers of several Apple IDs at once, a seal those of its own
 * Apple ID.
 */
#include "storage/leftover_temporaries.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage/user_paths.h"
#include "storage/utf8.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using test::read_bytes;
using test::write_bytes;

// What write_file_atomically names its temporary for a target on this platform.
std::string temporary_name(const std::string& target) {
#ifdef _WIN32
  return "." + target + ".4711-3.tmp";
#else
  // Six letters or digits after a last dot, the part mkstemp fills in: config.json gives
  // .config.json.aZ09xQ.
  return "." + target + ".aZ09xQ";
#endif
}

// A name libcurl gives the cookie jar's temporary.
const std::string kCurlJarTemporary = "4f1c0a9be27d53e8b6a01c9d7e4f2a3b5c6d7e8f.tmp";

// The names hold umlauts and Cyrillic. A path built straight from a std::string would be read in
// the narrow code page on Windows.
std::filesystem::path utf8_path(const std::string& utf8) { return path_from_utf8(utf8); }

TEST(TemporaryTarget, KnowsThePlatformsTemporaryNames) {
  const struct {
    std::string name;
    // The file the temporary was meant to become; nullopt for a name that must not be taken for a
    // temporary.
    std::optional<std::string> target;
  } cases[] = {
      {temporary_name("config.json"), "config.json"},
      {temporary_name("jörg_müller.session.enc"), "jörg_müller.session.enc"},
      {temporary_name(".cookiejar"), ".cookiejar"},  // an Apple ID without word characters
      {"config.json", std::nullopt},
      {".config.json", std::nullopt},
      {"config.json.enc", std::nullopt},
      {kCurlJarTemporary, std::nullopt},
#ifdef _WIN32
      {".config.json.4711.tmp", std::nullopt},
      {".config.json.4711-.tmp", std::nullopt},
      {".config.json.x-3.tmp", std::nullopt},
      {"config.json.4711-3.tmp", std::nullopt},
      {"..4711-3.tmp", std::nullopt},
      {".tmp", std::nullopt},
#else
      {".config.json.aZ09x", std::nullopt},       // five characters, not six
      {".config.json.aZ09x-", std::nullopt},      // mkstemp uses letters and digits only
      {".config.jsonaZ09xQ", std::nullopt},
      {"config.json.aZ09xQ", std::nullopt},
      {"..aZ09xQ", std::nullopt},
#endif
  };
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    const auto found = temporary_target(utf8_path(name));
    // ASSERT, because found is dereferenced below and may be only when it holds a value like
    // target.
    ASSERT_EQ(found.has_value(), target.has_value());
    if (target) {
      EXPECT_EQ(*found, utf8_path(*target));
    }
  }
}

// Lists folders as well as files, so a test must also expect entries such as "session". Names are
// relative to dir with "/" on every platform, and sorted so that two listings compare with ==.
std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // u8string yields char8_t, which does not convert to std::string, so the bytes are copied over
    // one by one.
    const std::u8string name = entry.path().lexically_relative(dir).generic_u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LeftoverTemporaries : public test::FreshAppData {
 protected:
  std::filesystem::path app_dir() const { return CONFIG_PATH.parent_path(); }

  // Creates the files (relative to the program's folder, "/" separated) and returns their names.
  std::vector<std::string> create(const std::vector<std::string>& names) {
    // Each file's content names the file itself.
    for (const auto& name : names) write_bytes(app_dir() / utf8_path(name), "Inhalt von " + name);
    return names;
  }
};

TEST_F(LeftoverTemporaries, StartUpRemovesOnlyTemporariesOfTheProgramsFiles) {
  // The returned names are dropped: all of these must be gone afterwards.
  create({
      temporary_name("config.json"),
      "session/" + temporary_name("maxmusterexamplecom.cookiejar"),
      "session/" + temporary_name("maxmusterexamplecom.session"),
      "session/" + temporary_name("maxmusterexamplecom.cookiejar.enc"),
      "session/" + temporary_name("maxmusterexamplecom.session.enc"),
      "session/" + temporary_name("jörg_müllerwebde.session"),
      "session/" + temporary_name("иванпочтарф.cookiejar"),
      "session/" + temporary_name(".session"),
      "session/" + kCurlJarTemporary,
  });
  // Near misses, each wrong in one respect: the folder, the target's name or its ending. A looser
  // match would delete a file of the user.
  std::vector<std::string> kept = create({
      "config.json",
      "notizen.txt",
      temporary_name("notizen.txt"),
      temporary_name("config.json.bak"),
      temporary_name("maxmusterexamplecom.session"),  // not in the session folder
      kCurlJarTemporary,                               // not in the session folder
      "session/maxmusterexamplecom.cookiejar.enc",
      "session/maxmusterexamplecom.session.enc",
      "session/maxmusterexamplecom.session",  // sealed by the next seal, not at start-up
      "session/" + temporary_name("config.json"),
      "session/" + temporary_name("max muster.session"),  // no stem the program makes
      "session/" + temporary_name("max@muster.cookiejar"),
      "session/" + temporary_name("maxmuster.session.bak"),
      "session/" + temporary_name("maxmuster.sessions"),
      "session/" + temporary_name("maxmuster.enc"),
      "session/" + kCurlJarTemporary.substr(1),
      "session/eigene/" + temporary_name("maxmuster.session"),  // below a folder of the user
  });
  // A folder named like a temporary is nobody's temporary.
  std::filesystem::create_directories(SESSION_DIR / utf8_path(temporary_name("ordner.session")));
  // The listing shows folders too, so the three that exist by now are expected by hand.
  kept.push_back("session/" + temporary_name("ordner.session"));
  kept.push_back("session/eigene");
  kept.push_back("session");

  remove_stale_temporaries();

  // The names were collected by topic; files_below returns them sorted.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(files_below(app_dir()), kept);
}

// With no folder there yet, the clean-up has to cope with a missing directory and must not make
// one.
TEST_F(LeftoverTemporaries, StartUpWithoutTheProgramsFoldersCreatesNothing) {
  remove_stale_temporaries();
  EXPECT_FALSE(std::filesystem::exists(app_dir()));
}

TEST_F(LeftoverTemporaries, SealRemovesTheTemporariesOfThatAppleIdOnly) {
  // Its file stem is maxmusterexamplecom: the dot and the @ drop out, as the names below show.
  const std::string apple_id = "max.muster@example.com";
  const std::vector<std::string> leftovers = {
      "session/" + temporary_name("maxmusterexamplecom.cookiejar"),
      "session/" + temporary_name("maxmusterexamplecom.session"),
      "session/" + temporary_name("maxmusterexamplecom.cookiejar.enc"),
      "session/" + temporary_name("maxmusterexamplecom.session.enc"),
  };
  const std::vector<std::string> others = {
      "session/" + temporary_name("annaexamplecom.session"),  // another Apple ID, maybe in use
      "session/" + temporary_name("maxmusterexamplecom.session.bak"),
  };
  // Without plain files there is nothing to seal, yet the leftovers must still go. With them, the
  // two sealed copies are expected in addition.
  for (const bool with_plain_files : {false, true}) {
    SCOPED_TRACE(with_plain_files ? "with plain files" : "without plain files");
    create(leftovers);
    std::vector<std::string> kept = create(others);
    if (with_plain_files) {
      // Not added to kept: the seal replaces these two files by their .enc copies.
      create({"session/maxmusterexamplecom.cookiejar", "session/maxmusterexamplecom.session"});
      kept.push_back("session/maxmusterexamplecom.cookiejar.enc");
      kept.push_back("session/maxmusterexamplecom.session.enc");
    }
    kept.push_back("session");

    _encrypt_session_files(apple_id);

    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(files_below(app_dir()), kept);
    // The second pass must start from an empty folder, or files of the first would show up in its
    // listing.
    std::filesystem::remove_all(app_dir());
  }
}

}  // namespace
}  // namespace corvala
