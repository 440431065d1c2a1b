/*
 * Converts between raw bytes and text (base64 through OpenSSL, hex by hand), and builds on that a
 * random client id and the normal form of an account name. The functions share no state;
 * new_client_id() formats its bytes with to_hex().
 */
#include "icloud/web/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace corvala::web {

std::string base64_encode(const Bytes& bytes) {
  // Four characters for every started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' passes only as the last character, or second to last with another '=' behind it: "QQ=="
    // is accepted, "QQ=A" is not.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  Bytes out(3 * text.size() / 4);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that stand for padding as well.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  // "QQ==" decodes to 3 bytes, 2 of them for padding, so 1 remains.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::string to_hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string new_client_id() {
  Bytes raw(16);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  // Fixes the version digit to 4 and, below, the variant digit to 8, 9, a or b; the other 122 bits
  // stay random.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(raw);
  return "auth-" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string normalize_account_name(std::string_view apple_id) {
  const char* space = " \t\r\n\f\v";
  const auto first = apple_id.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = apple_id.find_last_not_of(space);
  std::string out(apple_id.substr(first, last - first + 1));
  // Compares ASCII ranges instead of calling tolower, so the locale has no influence and UTF-8
  // bytes pass unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace corvala::web
