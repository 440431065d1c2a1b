#pragma once
// Reading Apple's answers without exceptions: what is missing or of another type is "not there".
// Numbers are read with their range checked: a value that is not an integer, or lies outside what
// the field can mean, is "not there" rather than a conversion out of range.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvala::web {

// The document in text, or a discarded (null) value when it is not JSON.
nlohmann::json parse_json(const std::string& text);

// object[key] when object is an object that has the key; none otherwise.
const nlohmann::json* field(const nlohmann::json& object, const char* key);

// object[key] when it is text; none otherwise.
const std::string* text_field(const nlohmann::json& object, const char* key);

// True only when object[key] is the boolean true.
bool is_true(const nlohmann::json& object, const char* key);

// The integer value of a JSON number if it is an integer (not a fraction, not a string) within
// [min, max]; none otherwise.
std::optional<long long> integer_in(const nlohmann::json& value, long long min, long long max);

// The same for object[key]; none when object is not an object or lacks the key.
std::optional<long long> integer_field(const nlohmann::json& object, const char* key, long long min, long long max);

}  // namespace corvala::web
