#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvala {

// The stored secret, or none when the store has no such entry.
// Throws Error when the store itself cannot be reached.
std::optional<std::string> get_password(std::string_view service, std::string_view user);

// Creates the entry or replaces its secret. Throws Error on failure.
void set_password(std::string_view service, std::string_view user, std::string_view secret);

}  // namespace corvala
