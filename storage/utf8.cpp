/*
 * Checks bytes against the UTF-8 grammar and carries paths to and from UTF-8 through char8_t
 * strings, which std::filesystem takes as UTF-8 whatever the platform's narrow encoding is.
 */
#include "storage/utf8.h"

namespace corvala {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    int continuation = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    // C0 and C1 could start nothing but overlong forms, so they are refused in the last branch,
    // like stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Tested before *p is read: a text may stop right after its lead byte.
    if (end - p < continuation) return false;
    // ED A0 80, the surrogate U+D800, fails here because A0 is above 9F.
    if (*p < low || *p > high) return false;
    for (int i = 1; i < continuation; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += continuation;
  }
  return true;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string quoted(const std::filesystem::path& path) { return "„" + path_to_utf8(path) + "“"; }

}  // namespace corvala
