#pragma once
// Small encoding helpers shared by the fake's parts.
#include <chrono>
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
// "Wdy, DD Mon YYYY HH:MM:SS GMT".
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace corvala::testing::detail
