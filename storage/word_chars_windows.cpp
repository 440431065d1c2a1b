#include "storage/word_chars.h"

#include <windows.h>

#include "storage/utf16_windows.h"

namespace corvala {
namespace {

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Letters of every script, digits, and the underscore; combining marks are neither.
bool is_word_character(const wchar_t* units, int count) {
  if (count == 1 && units[0] == L'_') return true;
  WORD types[2] = {0, 0};
  if (!GetStringTypeW(CT_CTYPE1, units, count, types)) return false;
  return (types[0] & (C1_ALPHA | C1_DIGIT)) != 0;
}

}  // namespace

std::string keep_word_characters(std::string_view utf8) {
  // Malformed bytes become U+FFFD, a symbol, and go with the other symbols.
  const std::wstring text = utf8_to_utf16(utf8, 0).value_or(std::wstring());
  std::wstring kept;
  for (size_t i = 0; i < text.size();) {
    // A surrogate pair is one character: kept or dropped as a whole, never split.
    const int count = is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1]) ? 2 : 1;
    if (is_word_character(&text[i], count)) kept.append(text, i, static_cast<size_t>(count));
    i += static_cast<size_t>(count);
  }
  return utf16_to_utf8(kept).value_or(std::string());
}

}  // namespace corvala
