#include "icloud/web/json_read.h"

namespace corvala::web {

std::optional<long long> integer_in(const nlohmann::json& value, long long min, long long max) {
  long long number = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<nlohmann::json::number_unsigned_t>();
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
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return integer_in(*it, min, max);
}

}  // namespace corvala::web
