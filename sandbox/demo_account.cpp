/*
 * Builds the account record that callers enrol in the fake, and the start-up text that tells a
 * user what to type. Both take the credentials and the iPad's name from the header's constants, so
 * the banner prints what the fake was given.
 */
#include "sandbox/demo_account.h"

namespace corvala::sandbox {
namespace {

testing::FakeDevice device(const char* id, const char* name, const char* model, const char* device_class) {
  testing::FakeDevice device;
  device.id = id;
  device.name = name;
  device.device_display_name = model;
  device.device_class = device_class;
  return device;
}

}  // namespace

testing::FakeAccount demo_account() {
  testing::FakeAccount account;
  account.apple_id = kDemoAppleId;
  account.password = kDemoPassword;
  account.code = kDemoCode;
  account.second_factor = testing::SecondFactor::trusted_device;
  account.first_name = "Anna";
  // Kept in a variable because device() sets no family fields; both must be set before the list
  // below copies it.
  auto family_phone = device(kDemoFamilyIphoneId, "Bens iPhone", "iPhone 13", "iPhone");
  family_phone.family = true;
  family_phone.family_member = "Ben";
  account.devices = {
      device(kDemoIphoneId, "Annas iPhone", "iPhone 15 Pro", "iPhone"),
      device(kDemoIpadId, kDemoIpadName, "iPad Air", "iPad"),
      device(kDemoIpodId, "Annas iPod touch", "iPod touch", "iPod"),
      device(kDemoMacId, "Annas MacBook Air", "MacBook Air", "Mac"),
      device(kDemoWatchId, "Annas Apple Watch", "Apple Watch Series 9", "Watch"),
      family_phone,
  };
  return account;
}

// The model "iPad Air" is written out here, so it has to change together with the iPad's entry in
// demo_account().
std::string demo_banner() {
  // The first literal is made a std::string because + cannot join two char pointers; each later +
  // then appends to it.
  return std::string(
             "Corvala sandbox: the real program against a fake Apple on this computer.\n"
             "No real account or device is involved; its settings live in a temporary folder\n"
             "that is removed when the program ends.\n"
             "\n"
             "  Apple ID:         ") +
         kDemoAppleId +
         "\n"
         "  Password:         " +
         kDemoPassword +
         "\n"
         "  Two-factor code:  " +
         kDemoCode +
         "\n"
         "\n"
         "Einstellungen -> Apple ID and password -> \"Anmelden & Geräte laden\" -> the code -> OK\n"
         "-> choose \"" +
         kDemoIpadName +
         " (iPad Air)\" -> Speichern -> Return. Each ring the fake receives is printed below.\n";
}

}  // namespace corvala::sandbox
