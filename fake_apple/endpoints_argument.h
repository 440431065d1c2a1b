#pragma once
// The fake Apple's endpoints handed from a test or benchmark to a program it starts, as one argument.
#include <string>

#include <nlohmann/json.hpp>

#include "icloud/web/endpoints.h"

namespace corvala::testing {

inline std::string endpoints_argument(const web::Endpoints& e) {
  return nlohmann::json{{"auth_root", e.auth_root}, {"home", e.home},       {"setup", e.setup},
                        {"auth_root_cn", e.auth_root_cn}, {"home_cn", e.home_cn}, {"setup_cn", e.setup_cn},
                        {"ca_file", e.ca_file},     {"resolve", e.resolve}}
      .dump();
}

inline web::Endpoints endpoints_from_argument(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  web::Endpoints e;
  e.auth_root = j.at("auth_root");
  e.home = j.at("home");
  e.setup = j.at("setup");
  e.auth_root_cn = j.at("auth_root_cn");
  e.home_cn = j.at("home_cn");
  e.setup_cn = j.at("setup_cn");
  e.ca_file = j.at("ca_file");
  e.resolve = j.at("resolve").get<std::vector<std::string>>();
  return e;
}

}  // namespace corvala::testing
