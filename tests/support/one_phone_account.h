#pragma once
// The account the program-level tests ring: one iPhone, "Annas iPhone" (an iPhone 15, id "phone-1"),
// and the configuration the settings save once it is chosen.
#include <string>

#include "fake_apple/vocabulary.h"
#include "storage/settings_store.h"

namespace corvala::testing {

inline FakeAccount account_with_one_phone(const std::string& apple_id, const std::string& password) {
  FakeDevice phone;
  phone.id = "phone-1";
  phone.name = "Annas iPhone";
  phone.device_display_name = "iPhone 15";
  FakeAccount account;
  account.apple_id = apple_id;
  account.password = password;
  account.devices = {phone};
  return account;
}

inline Config config_for_the_phone(const std::string& apple_id) {
  return {{"apple_id", apple_id}, {"device_id", "phone-1"}, {"device_name", "Annas iPhone"}, {"device_model", "iPhone 15"}};
}

}  // namespace corvala::testing
