// Linux only: file modes and the per-user data folder.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage/user_paths.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using namespace test;

// Gives the permission bits with setuid, setgid and sticky, without the file type, so 0700 also
// says that none of those three is set. When stat fails the expectation reports it and the zeroed
// struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class FileModes : public test::FreshAppData {};

TEST_F(FileModes, FoldersArePrivateAndFilesOwnerOnly) {
  const mode_t old_umask = ::umask(0);  // modes must not depend on a lax umask
  save_config(Config{{"apple_id", "a@b.de"}});
  const auto [cookies, session] = _session_file_paths("a@b.de");
  _decrypt_session_files("a@b.de");
  write_bytes(cookies, "c\n");
  _encrypt_session_files("a@b.de");
  // The seal removed the plain file the test wrote, so the mode checked at the end is the one this
  // restore gave it.
  _decrypt_session_files("a@b.de");
  ::umask(old_umask);

  EXPECT_EQ(mode_of(CONFIG_PATH.parent_path()), 0700u);
  EXPECT_EQ(mode_of(CONFIG_PATH), 0600u);
  EXPECT_EQ(mode_of(SESSION_DIR), 0700u);
  EXPECT_EQ(mode_of(cookies.string() + ".enc"), 0600u);
  EXPECT_EQ(mode_of(cookies), 0600u);
}

// Saves the named variables and puts them back when it goes out of scope, also when a test leaves
// early.
class Environment {
 public:
  explicit Environment(std::vector<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // Copied, because setenv and unsetenv may invalidate what getenv returned. nullopt keeps
      // "not set" apart from "set to an empty string".
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    // Null removes the variable, so a table row can tell a missing variable from an empty one.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UserDataBase, FallsBackToTheDesktopDataFolder) {
  const struct {
    const char* appdata;
    const char* xdg_data_home;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/appdata", "/xdg", "/home/u", "/appdata"},
      {nullptr, "/xdg", "/home/u", "/xdg"},
      {"", "/xdg", "/home/u", "/xdg"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "", "/home/u", "/home/u/.local/share"},
      {nullptr, "relativ/xdg", "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, nullptr, "."},
  };
  // Made before the first change, and const: it is there only for its destructor.
  const Environment restore({"APPDATA", "XDG_DATA_HOME", "HOME"});
  // APPDATA wins even here. Empty values count as unset, a relative XDG_DATA_HOME is passed over,
  // and without HOME the current folder is left.
  for (const auto& [appdata, xdg, home, expected] : cases) {
    SCOPED_TRACE(std::string(appdata ? appdata : "-") + " " + (xdg ? xdg : "-") + " " + (home ? home : "-"));
    Environment::set("APPDATA", appdata);
    Environment::set("XDG_DATA_HOME", xdg);
    Environment::set("HOME", home);
    EXPECT_EQ(user_data_base(), std::filesystem::path(expected));
    EXPECT_EQ(app_data_dir(), std::filesystem::path(expected) / "Velmora");
  }
}

}  // namespace
}  // namespace corvala
