#pragma once
#include <string>
#include <string_view>

namespace corvala {

// The line end text files are written with on this platform.
#ifdef _WIN32
inline constexpr std::string_view native_line_end = "\r\n";
#else
inline constexpr std::string_view native_line_end = "\n";
#endif

// CRLF and lone CR become LF, as when a file is read in text mode.
std::string with_lf_line_ends(std::string_view text);

// Every LF becomes native_line_end, as when a file is written in text mode.
std::string with_native_line_ends(std::string_view text);

}  // namespace corvala
