/*
 * Builds the JSON bodies of the Find My requests and reads the device list out of the answers.
 * Both client bodies share one client context. The serverContext that parse_device_list keeps goes
 * back unchanged through refresh_client_body. Device records stay raw JSON until device_status
 * copies out the chosen keys.
 */
#include "icloud/web/find_my.h"

#include <algorithm>

#include "icloud/web/json_read.h"

namespace corvala::web {

namespace {

using json = nlohmann::json;

json client_context() {
  return {{"appName", "iCloud Find (Web)"}, {"appVersion", "2.0"},    {"apiVersion", "3.0"}, {"deviceListVersion", 1},
          {"fmly", true},                   {"timezone", "US/Pacific"}, {"inactiveTime", 0}};
}

}  // namespace

std::string init_client_body() { return json{{"clientContext", client_context()}}.dump(); }

std::string refresh_client_body(const json& server_context) {
  json context = client_context();
  context["shouldLocate"] = true;
  context["selectedDevice"] = "all";
  return json{{"clientContext", context}, {"serverContext", server_context}, {"isUpdatingAllLocations", true}}.dump();
}

std::string play_sound_body(const std::string& device_id) {
  // fmly makes family members' devices ring too; without it Apple answers 500 for them.
  return json{{"device", device_id}, {"subject", kAlertSubject}, {"clientContext", {{"fmly", true}}}}.dump();
}

std::optional<DeviceList> parse_device_list(const std::string& body) {
  const json doc = parse_json(body);
  if (!doc.is_object()) return std::nullopt;
  auto content = doc.find("content");
  if (content == doc.end() || !content->is_array()) return std::nullopt;
  DeviceList list;
  // Entries that are not objects are dropped without failing the list; the rest keep their order.
  for (const json& record : *content)
    if (record.is_object()) list.devices.push_back(record);
  if (auto context = doc.find("serverContext"); context != doc.end() && context->is_object()) {
    list.server_context = *context;
    // A missing, fractional, negative or longer-than-a-day interval leaves the default of 1000.
    // Others are clamped, so 50 becomes 100 and 5000 becomes 2000, which also keeps the cast to
    // int in range.
    if (auto interval = integer_field(*context, "callbackIntervalInMS", 0, 24LL * 60 * 60 * 1000))
      list.refresh_interval_ms = static_cast<int>(std::clamp(*interval, 100LL, 2000LL));
  }
  const json::json_pointer members("/userInfo/membersInfo");
  // at() throws on a missing path, so contains() has to come first.
  if (doc.contains(members) && doc.at(members).is_object()) {
    for (const json& member : doc.at(members))
      if (member.is_object() && member.value("deviceFetchStatus", json("")) == "LOADING") list.family_loading = true;
  }
  return list;
}

bool reports_untrusted_session(const std::string& body) {
  return body.find("Missing X-APPLE-WEBAUTH-TOKEN cookie") != std::string::npos;
}

// A key the record lacks is left out rather than set to null, and a record that is not an object
// gives an empty object.
json device_status(const json& record) {
  static const char* keys[] = {"name",         "deviceDisplayName", "deviceStatus", "batteryLevel",
                               "batteryStatus", "deviceClass",       "deviceModel",  "modelDisplayName",
                               "rawDeviceModel", "lowPowerMode",     "id"};
  json status = json::object();
  if (!record.is_object()) return status;
  for (const char* key : keys)
    if (auto it = record.find(key); it != record.end()) status[key] = *it;
  return status;
}

}  // namespace corvala::web
