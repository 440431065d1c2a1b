#pragma once
#include <windows.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace corvala {

// The Windows API speaks UTF-16; the rest of the program speaks UTF-8.

// Strict: none for bytes that are not well-formed UTF-8 (and for texts beyond the API's int sizes).
inline std::optional<std::wstring> utf8_to_utf16(std::string_view utf8, DWORD flags = MB_ERR_INVALID_CHARS) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(utf8.size());
  const int wide_size = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (wide_size <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, wide.data(), wide_size) != wide_size) {
    return std::nullopt;
  }
  return wide;
}

// Strict: none for lone surrogates.
inline std::optional<std::string> utf16_to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  if (wide.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(wide.size());
  const int narrow_size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (narrow_size <= 0) return std::nullopt;
  std::string narrow(static_cast<size_t>(narrow_size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, narrow.data(), narrow_size, nullptr,
                          nullptr) != narrow_size) {
    return std::nullopt;
  }
  return narrow;
}

}  // namespace corvala
