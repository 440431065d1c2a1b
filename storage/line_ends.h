#pragma once
#include <string_view>

namespace corvala {

// The line end text files are written with on this platform.
#ifdef _WIN32
inline constexpr std::string_view native_line_end = "\r\n";
#else
inline constexpr std::string_view native_line_end = "\n";
#endif

}  // namespace corvala
