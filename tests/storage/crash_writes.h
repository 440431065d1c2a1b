#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/settings_store.h"

// What the crash writer writes in its round number n, and how the kill test recognises it again.
namespace corvala::test::crash_writes {

inline constexpr std::string_view kAppleId = "crash.test@example.com";

// Found in every plain text written, so a plain leftover shows itself wherever it lies.
inline constexpr std::string_view kMarker = "crash-test-round-";

inline std::string marked(uint64_t n) { return std::string(kMarker) + std::to_string(n); }

inline Config config_record(uint64_t n) {
  Config record = Config::object();
  record["apple_id"] = std::string(kAppleId);
  record["device_id"] = marked(n);
  record["device_name"] = "Jörgs iPhone " + std::to_string(n);
  record["device_model"] = "iPhone 15 Pro";
  return record;
}

// Some kilobytes each, so that writing takes a while, as the client's real files do.
inline std::string cookie_text(uint64_t n) {
  std::string text = "# Netscape HTTP Cookie File\n";
  for (int line = 0; line < 40; ++line) {
    text += "#HttpOnly_.icloud.com\tTRUE\t/\tTRUE\t0\tX-APPLE-WEBAUTH-" + std::to_string(line) + "\t" + marked(n) + "\n";
  }
  return text;
}

inline std::string session_text(uint64_t n) {
  std::string text = "{\n";
  for (int line = 0; line < 40; ++line) text += "  \"feld" + std::to_string(line) + "\": \"" + marked(n) + "\",\n";
  return text + "  \"ende\": true\n}\n";
}

// The round whose marker the text carries, if any.
inline std::optional<uint64_t> round_in(std::string_view text) {
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  size_t i = at + kMarker.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  return n;
}

}  // namespace corvala::test::crash_writes
