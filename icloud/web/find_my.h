#pragma once
// The Find My web service's request bodies and device list.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvala::web {

struct DeviceList {
  std::vector<nlohmann::json> devices;  // raw records, in Apple's order
  nlohmann::json server_context;         // echoed by refreshClient
  bool family_loading = false;           // family members' devices still arriving
  int refresh_interval_ms = 1000;
};

constexpr const char* kAlertSubject = "Find My iPhone Alert";

std::string init_client_body();
std::string refresh_client_body(const nlohmann::json& server_context);
std::string play_sound_body(const std::string& device_id);

// None when the body is not a device list.
std::optional<DeviceList> parse_device_list(const std::string& body);

// Find My's way of saying the web session has no web token: never trusted, or handed out incomplete.
bool reports_untrusted_session(const std::string& body);

// The part of a record that describes the device's state (display model, name, battery ...).
nlohmann::json device_status(const nlohmann::json& record);

}  // namespace corvala::web
