#pragma once
#include <string>
#include <string_view>

namespace corvala {

// Keeps only word characters of a UTF-8 text: letters and digits of every script
// (general categories L and N) and "_", in their order.
std::string keep_word_characters(std::string_view utf8);

}  // namespace corvala
