/*
 * Converts line ends in one pass, building a new string and leaving the input alone.
 */
#include "storage/line_ends.h"

namespace corvala {

std::string with_lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skips the LF of a CRLF pair, so "a\r\n\rb" gives "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string with_native_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += native_line_end;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvala
