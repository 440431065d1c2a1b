#pragma once
#include <string>
#include <string_view>

#include "storage/settings_store.h"

namespace corvala {

// A text value of the configuration record; the empty text when the key is absent or holds no text.
inline std::string config_text(const Config& config, std::string_view key) {
  if (!config.is_object()) return {};
  const auto it = config.find(std::string(key));
  if (it == config.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace corvala
