/*
 * Exercises sealing and unsealing of an account's two session files on disk. Sealing turns a plain
 * file into an encrypted copy beside it, with .enc appended, and deletes the plain one; unsealing
 * writes the text back and keeps the copy. The first tests pin down how file names derive from the
 * Apple ID, the later ones the round trip and what remains when a copy is damaged or a file cannot
 * be read or written.
 */
#include "storage/session_vault.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/data_protection.h"
#include "storage/session_file_names.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using test::error_message_of;
using test::read_bytes;
using test::write_bytes;

// How the platform ends lines in text files.
#ifdef _WIN32
const std::string kLineEnd = "\r\n";
#else
const std::string kLineEnd = "\n";
#endif

// Gives the text as unsealing should leave it on disk: on Windows "a\nb" becomes "a\r\nb",
// elsewhere it is unchanged. The input must hold bare LF, since a CR already there would be kept
// and doubled.
std::string native(std::string lf_text) {
  std::string out;
  for (const char c : lf_text) out += c == '\n' ? kLineEnd : std::string(1, c);
  return out;
}

std::filesystem::path copy_of(std::filesystem::path plain) { return plain += ".enc"; }

TEST(SessionFileNames, KeepOnlyWordCharactersOfTheAppleId) {
  const struct {
    const char* apple_id;
    const char8_t* stem;
  } cases[] = {
      {"max.mustermann@example.com", u8"maxmustermannexamplecom"},
      {"anna-lena+icloud@mail.de", u8"annalenaicloudmailde"},
      {" jörg_ü @web.de ", u8"jörg_üwebde"},
      {"иван.петров@почта.рф", u8"иванпетровпочтарф"},
      {"山田太郎@例え.jp", u8"山田太郎例えjp"},
      {"nutzer٣٤@mail.eg", u8"nutzer٣٤maileg"},
      {"re\xcc\x81ne@mail.fr", u8"renemailfr"},  // combining acute accent
      {"a🔔b™©€", u8"ab"},
      {"@.-+ ", u8""},
  };
  for (const auto& [apple_id, stem] : cases) {
    SCOPED_TRACE(apple_id);
    const auto paths = _session_file_paths(apple_id);
    EXPECT_EQ(paths[0], SESSION_DIR / std::filesystem::path(std::u8string(stem) + u8".cookiejar"));
    EXPECT_EQ(paths[1], SESSION_DIR / std::filesystem::path(std::u8string(stem) + u8".session"));
    for (const auto& path : paths) EXPECT_TRUE(is_session_file_name(path.filename())) << path;
  }
  // A dot inside the stem is refused because deriving a name drops dots; sealed copies and
  // temporary files do not count as session files either.
  for (const char* other : {"config.json", "a.b.session", "ab.cookiejar.enc", "ab.session.tmp"})
    EXPECT_FALSE(is_session_file_name(other)) << other;
}

// Both IDs reduce to abcde, so they name the same two files.
TEST(SessionFileNames, AppleIdsDifferingOnlyInDroppedCharactersShareFiles) {
  EXPECT_EQ(_session_file_paths("a.b@c.de"), _session_file_paths("ab@c-de"));
}

class SessionVault : public test::FreshAppData {
 protected:
  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both paths are computed from it.
  const std::string apple_id = "jörg.müller@example.com";
  const std::filesystem::path cookies = _session_file_paths(apple_id)[0];
  const std::filesystem::path session = _session_file_paths(apple_id)[1];

  void write_plain(std::string_view cookie_text, std::string_view session_text) {
    write_bytes(cookies, cookie_text);
    write_bytes(session, session_text);
  }
};

TEST_F(SessionVault, UnsealWithoutCopiesCreatesOnlyTheFolder) {
  _decrypt_session_files(apple_id);
  ASSERT_TRUE(std::filesystem::is_directory(SESSION_DIR));
  EXPECT_TRUE(std::filesystem::is_empty(SESSION_DIR));
}

TEST_F(SessionVault, SealAndUnsealRestoreTheTextWithPlatformLineEnds) {
  const struct {
    const char* name;
    std::string written;
    std::string lf_text;
  } cases[] = {
      {"cookie jar", "# Netscape HTTP Cookie File\n.icloud.com\tTRUE\t/\tTRUE\t0\tX-APPLE-WEBAUTH\twert\n",
       "# Netscape HTTP Cookie File\n.icloud.com\tTRUE\t/\tTRUE\t0\tX-APPLE-WEBAUTH\twert\n"},
      {"umlauts, no final line end", "{\"name\": \"Jörgs iPhone 🔔\"}", "{\"name\": \"Jörgs iPhone 🔔\"}"},
      {"mixed line ends", "a\r\nb\rc\nd\r", "a\nb\nc\nd\n"},
      {"empty file", "", ""},
  };
  // In the mixed case CRLF, a lone CR and a lone LF each count as one line end, so
  // "a\r\nb\rc\nd\r" comes back as four lines. Later passes also seal over the copies left by the
  // pass before.
  for (const auto& [name, written, lf_text] : cases) {
    SCOPED_TRACE(name);
    write_plain(written, written);
    _encrypt_session_files(apple_id);
    EXPECT_FALSE(std::filesystem::exists(cookies));
    EXPECT_FALSE(std::filesystem::exists(session));
    // find() reports an empty text at position 0, so the check that the copy hides its content
    // would fail for the empty file.
    if (!lf_text.empty()) {
      EXPECT_EQ(read_bytes(copy_of(cookies)).find(lf_text), std::string::npos);
    }

    _decrypt_session_files(apple_id);
    EXPECT_EQ(read_bytes(cookies), native(lf_text));
    EXPECT_EQ(read_bytes(session), native(lf_text));
    EXPECT_TRUE(std::filesystem::exists(copy_of(cookies)));
    EXPECT_TRUE(std::filesystem::exists(copy_of(session)));
  }
}

TEST_F(SessionVault, UnsealReplacesALeftoverPlainFile) {
  write_plain("gespeichert\n", "gespeichert\n");
  _encrypt_session_files(apple_id);
  write_plain("übrig aus einem abgebrochenen Lauf\n", "übrig\n");
  _decrypt_session_files(apple_id);
  EXPECT_EQ(read_bytes(cookies), native("gespeichert\n"));
  EXPECT_EQ(read_bytes(session), native("gespeichert\n"));
}

TEST_F(SessionVault, UnsealSkipsADamagedCopySilently) {
  write_plain("cookies\n", "sitzung\n");
  _encrypt_session_files(apple_id);
  const std::string damaged = R"({"not": "a protected blob"})";
  write_bytes(copy_of(cookies), damaged);

  _decrypt_session_files(apple_id);
  // Sealing had removed the plain cookies, so a file here could only come from the damaged copy.
  // That copy stays byte for byte, and the session file is still restored.
  EXPECT_FALSE(std::filesystem::exists(cookies));
  EXPECT_EQ(read_bytes(copy_of(cookies)), damaged);
  EXPECT_EQ(read_bytes(session), native("sitzung\n"));
}

TEST_F(SessionVault, SealWithoutPlainFilesChangesNothing) {
  _encrypt_session_files(apple_id);
  EXPECT_FALSE(std::filesystem::exists(SESSION_DIR)) << "seal must not create the folder";

  write_plain("cookies\n", "sitzung\n");
  _encrypt_session_files(apple_id);
  const std::string cookie_copy = read_bytes(copy_of(cookies));
  const auto written_at = std::filesystem::last_write_time(copy_of(cookies));
  _encrypt_session_files(apple_id);
  EXPECT_EQ(read_bytes(copy_of(cookies)), cookie_copy);
  EXPECT_EQ(std::filesystem::last_write_time(copy_of(cookies)), written_at);
}

TEST_F(SessionVault, FailedWriteStillDeletesBothPlainFilesAndSealsTheOther) {
  write_plain("cookies\n", "sitzung\n");
  std::filesystem::create_directories(copy_of(cookies) / "blocker");  // the copy cannot be written

  const std::string message = error_message_of([&] { _encrypt_session_files(apple_id); });
  EXPECT_NE(message.find(".cookiejar"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(cookies));
  EXPECT_FALSE(std::filesystem::exists(session));
  // Opened directly rather than through unsealing, so the text has bare LF on every platform and
  // needs no native().
  EXPECT_EQ(_dpapi_decrypt(read_bytes(copy_of(session))), "sitzung\n");

  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(SESSION_DIR)) left.push_back(entry.path());
  // Directory order is unspecified. The listing is not recursive, so the blocking folder appears
  // as the cookie copy and its content does not.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::filesystem::path>{copy_of(cookies), copy_of(session)})) << "temporary files left";
}

TEST_F(SessionVault, FailedReadKeepsTheEarlierCopy) {
  write_plain("alt\n", "alt\n");
  _encrypt_session_files(apple_id);
  const std::string earlier_copy = read_bytes(copy_of(cookies));

  // The byte 0xFF never occurs in UTF-8, so this file cannot be read as text. The plain file is
  // deleted all the same; the cookie copy stays at "alt" while the session copy moves on to "neu",
  // so the pair ends up from different seals.
  write_plain("\xff kein UTF-8\n", "neu\n");
  const std::string message = error_message_of([&] { _encrypt_session_files(apple_id); });
  EXPECT_NE(message.find(".cookiejar"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(cookies));
  EXPECT_EQ(read_bytes(copy_of(cookies)), earlier_copy);
  EXPECT_EQ(_dpapi_decrypt(read_bytes(copy_of(session))), "neu\n");
}

}  // namespace
}  // namespace corvala
