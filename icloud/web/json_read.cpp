/*
 * Looks up JSON values so that a missing or mistyped one becomes a null pointer, false or nullopt
 * instead of an exception. The readers by key share field for the object and key checks. Returned
 * pointers lead into the caller's document and must not outlive it.
 */
#include "icloud/web/json_read.h"

namespace corvala::web {

nlohmann::json parse_json(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

const nlohmann::json* field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_field(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = field(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool is_true(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = field(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<long long> integer_in(const nlohmann::json& value, long long min, long long max) {
  long long number = 0;
  // Tested first because is_number_integer is also true for unsigned values.
  if (value.is_number_unsigned()) {
    const auto u = value.get<nlohmann::json::number_unsigned_t>();
    // Compared before the cast, so a number above the signed range cannot turn negative. With max
    // -1 the bound here is 0; a 0 passes and the range check below rejects it.
    if (u > static_cast<unsigned long long>(max < 0 ? 0 : max)) return std::nullopt;
    number = static_cast<long long>(u);
  } else if (value.is_number_integer()) {
    number = value.get<nlohmann::json::number_integer_t>();
  } else {
    return std::nullopt;
  }
  if (number < min || number > max) return std::nullopt;
  return number;
}

std::optional<long long> integer_field(const nlohmann::json& object, const char* key, long long min, long long max) {
  const nlohmann::json* value = field(object, key);
  if (!value) return std::nullopt;
  return integer_in(*value, min, max);
}

}  // namespace corvala::web
