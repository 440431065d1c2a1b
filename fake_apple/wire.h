#pragma once
// Small encoding helpers shared by the fake's parts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvala::testing::detail {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t count);
// Letters and digits only, so the value is safe in headers, cookies and JSON alike.
std::string random_token(std::size_t length);
std::string base64_encode(const Bytes& data);
// Standard alphabet with padding; nullopt for anything else.
std::optional<Bytes> base64_decode(std::string_view text);
std::string to_lower(std::string_view text);
// "Wdy, DD Mon YYYY HH:MM:SS GMT", days from now.
std::string http_date_in_days(int days);

}  // namespace corvala::testing::detail
