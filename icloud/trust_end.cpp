#include "icloud/trust_end.h"

#include <charconv>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "icloud/web/json_read.h"
#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "storage/secret.h"
#include "storage/session_lock.h"
#include "storage/session_vault.h"

namespace corvala {
namespace {

// Long enough for a seal that is just ending, short enough for the UI thread that asks.
constexpr std::chrono::milliseconds kLockPatience{1000};

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The session file's text: the plain file while one is there (it is the newest), else the sealed copy
// opened in memory.
std::optional<std::string> session_text(std::string_view apple_id) {
  const std::filesystem::path plain = _session_file_paths(apple_id)[1];
  std::filesystem::path sealed = plain;
  sealed += ".enc";
  try {
    if (is_file(plain)) return read_file(plain);
    if (is_file(sealed)) return _dpapi_decrypt(read_file(sealed));
  } catch (const std::exception&) {
    // unreadable or not ours: the end is unknown
  }
  return std::nullopt;
}

}  // namespace

std::optional<long long> trust_end_seconds(std::string_view trusted_until) {
  long long value = 0;
  const auto [rest, error] = std::from_chars(trusted_until.data(), trusted_until.data() + trusted_until.size(), value);
  if (trusted_until.empty() || error != std::errc() || rest != trusted_until.data() + trusted_until.size())
    return std::nullopt;
  return value;
}

std::optional<TrustEnd> trust_end_in_session_text(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const std::string* trusted_until = web::text_field(doc, "trusted_until");
  const std::optional<long long> seconds = trusted_until ? trust_end_seconds(*trusted_until) : std::nullopt;
  if (!seconds || *seconds <= 0) return std::nullopt;
  return TrustEnd(std::chrono::seconds(*seconds));
}

std::optional<TrustEnd> saved_trust_end(std::string_view apple_id) {
  if (apple_id.empty()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  const SessionFilesLock lock =
      SessionFilesLock::wait(apple_id, [&] { return std::chrono::steady_clock::now() >= deadline; });
  if (!lock.holds(apple_id)) return std::nullopt;
  std::optional<std::string> text = session_text(apple_id);
  if (!text) return std::nullopt;
  WipeOnExit wipe_text(text);  // the file holds tokens besides the date
  return trust_end_in_session_text(*text);
}

}  // namespace corvala
