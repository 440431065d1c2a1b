/*
 * Walks a UTF-8 text one code point at a time and copies the original bytes of those it keeps, so
 * nothing is encoded anew.
 */
#include "storage/word_chars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvala {

std::string keep_word_characters(std::string_view utf8) {
  std::string kept;
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i past the character, or past malformed bytes with c negative, so the loop advances
    // either way.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // malformed bytes are no characters at all
    if (c == U'_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
      kept.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return kept;
}

}  // namespace corvala
