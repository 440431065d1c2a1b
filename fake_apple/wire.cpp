/*
 * Makes random values and converts bytes, text and times to the forms HTTP and JSON carry.
 * random_token builds on random_bytes; the other functions stand alone, and no state is kept
 * between calls. Bad input to base64_decode comes back as nullopt, while a failing random source
 * throws.
 */
#include "fake_apple/wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <stdexcept>

namespace corvala::testing::detail {

// A count of 0 skips the generator and gives an empty vector. The count is passed on as an int, so
// it must fit in one.
Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

std::string random_token(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // One random byte picks one of the 62 characters: byte 65 gives 65 % 62 = 3, which is 'D'.
  for (std::uint8_t byte : random_bytes(length)) out += alphabet[byte % alphabet.size()];
  return out;
}

std::string base64_encode(const Bytes& data) {
  // Four characters for each started group of three bytes: 4 bytes need 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                      static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto valid = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // Counts at most two closing '=' signs; a third stays in the range checked below and is refused
  // there.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock by itself skips white space at the ends of its input, so this check is what
  // keeps such text out.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), valid)) return std::nullopt;
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "QQ==" reports 3 written, and taking off 2 leaves
  // the one real byte.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  // Changes ASCII letters alone, whatever the locale, so the bytes of a UTF-8 character pass
  // through unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

std::string http_date(std::chrono::system_clock::time_point moment) {
  // Written by hand: strftime's names follow the process locale, which a Qt program may change.
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day below is never negative.
  const auto when = floor<seconds>(moment);
  const auto day = floor<std::chrono::days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                weekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

}  // namespace corvala::testing::detail
