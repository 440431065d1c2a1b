#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvala::web {

using Bytes = std::vector<unsigned char>;

std::string base64_encode(const Bytes& bytes);
// Standard base64 with padding; none for anything else.
std::optional<Bytes> base64_decode(std::string_view text);

std::string to_hex(const Bytes& bytes);  // lower case

// A fresh "auth-" + lower-case random UUID (version 4).
std::string new_client_id();

// Apple IDs are compared and hashed in this form: surrounding white space removed, ASCII lower case.
std::string normalize_account_name(std::string_view apple_id);

}  // namespace corvala::web
