#pragma once
// Numbers from Apple's answers, read with their range checked: a value that is not an integer, or
// lies outside what the field can mean, is "not there" rather than a conversion out of range.
#include <optional>

#include <nlohmann/json.hpp>

namespace corvala::web {

// The integer value of a JSON number if it is an integer (not a fraction, not a string) within
// [min, max]; none otherwise.
std::optional<long long> integer_in(const nlohmann::json& value, long long min, long long max);

// The same for object[key]; none when object is not an object or lacks the key.
std::optional<long long> integer_field(const nlohmann::json& object, const char* key, long long min, long long max);

}  // namespace corvala::web
