#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace corvala {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Paths built from and shown as UTF-8 on every platform (a narrow path on Windows would be the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// A path as the messages show it: UTF-8 in German quotation marks („…“).
std::string quoted(const std::filesystem::path& path);

}  // namespace corvala
