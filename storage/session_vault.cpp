#include "storage/session_vault.h"

#include <optional>
#include <string>
#include <system_error>

#include "storage/data_protection.h"
#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/keyring_time_limit.h"
#include "storage/line_ends.h"
#include "storage/session_file_names.h"
#include "storage/user_paths.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

// A keyring that does not answer must not keep the plain files on disk for long: the seal then fails
// as one whose protection failed, and the plain files go.
constexpr std::chrono::seconds kSealTimeLimit{30};

std::filesystem::path encrypted_copy(std::filesystem::path plain) { return plain += ".enc"; }

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A plain file's text as it is sealed: valid UTF-8 with LF line ends.
std::string read_text_with_lf(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  if (!is_valid_utf8(bytes)) throw Error("Die Datei " + quoted(path) + " enthält keinen gültigen UTF-8-Text.");
  return with_lf_line_ends(bytes);
}

void seal(const std::filesystem::path& plain) {
  // Protected before the copy is touched: a failed read or protection keeps the earlier copy.
  const std::string blob = _dpapi_encrypt(read_text_with_lf(plain));
  write_file_atomically(encrypted_copy(plain), blob);
}

}  // namespace

const std::filesystem::path SESSION_DIR = app_data_dir() / "session";

std::array<std::filesystem::path, 2> _session_file_paths(std::string_view apple_id) {
  const SessionFileNames names = session_file_names(apple_id);
  return {SESSION_DIR / names.cookie_jar, SESSION_DIR / names.session};
}

std::array<std::filesystem::path, 2> _sealed_copy_paths(std::string_view apple_id) {
  const auto plain = _session_file_paths(apple_id);
  return {encrypted_copy(plain[0]), encrypted_copy(plain[1])};
}

void _decrypt_session_files(std::string_view apple_id) {
  const DataProtectionKeyScope key_read_once;
  try {
    create_private_directories(SESSION_DIR);
  } catch (const std::exception&) {
    return;  // nothing can be restored; the client starts without its state
  }
  for (const auto& plain : _session_file_paths(apple_id)) {
    const std::filesystem::path copy = encrypted_copy(plain);
    if (!file_exists(copy)) continue;
    try {
      const std::string text = _dpapi_decrypt(read_file(copy));
      // A working copy: the encrypted one stays, and a crash loses nothing the next unseal lacks.
      write_working_file(plain, with_native_line_ends(text));
    } catch (const std::exception&) {
      // A damaged or foreign copy only costs the client its saved state.
    }
  }
}

void _encrypt_session_files(std::string_view apple_id) {
  const KeyringTimeLimit time_limit(kSealTimeLimit);
  const DataProtectionKeyScope key_read_once;
  std::optional<std::string> first_failure;
  const auto note = [&first_failure](std::string message) {
    if (!first_failure) first_failure = std::move(message);
  };
  const auto plain_files = _session_file_paths(apple_id);
  for (const auto& plain : plain_files) {
    if (!file_exists(plain)) continue;
    try {
      seal(plain);
    } catch (const Error& error) {
      note(error.what());
    } catch (const std::exception&) {
      note("Die Datei " + quoted(plain) + " konnte nicht verschlüsselt werden.");
    }
    // Deleted even when sealing failed: no plain file outlives a seal.
    std::error_code ec;
    std::filesystem::remove(plain, ec);
    if (ec) note("Die Datei " + quoted(plain) + " konnte nicht gelöscht werden.");
  }
  // A crash between writing and renaming leaves a temporary behind, a plain one with session tokens.
  const std::filesystem::path written[] = {plain_files[0], encrypted_copy(plain_files[0]), plain_files[1],
                                           encrypted_copy(plain_files[1])};
  for (const auto& left : remove_temporaries_of(written)) {
    note("Die Datei " + quoted(left) + " konnte nicht gelöscht werden.");
  }
  if (first_failure) throw Error(*first_failure);
}

}  // namespace corvala
