/*
 * Turns an ICloudClient into a signed-in session and that session into a list of iOS devices.
 * get_api needs an open door and settles any two-factor step before handing the session on, so the
 * listing functions expect a session that came through it. Listing and finding share one path:
 * handles from the session are queried, filtered by model and copied into DeviceEntry values,
 * which keep their handles alive.
 */
#include "icloud/sign_in.h"

#include <iostream>

#include "icloud/web/json_read.h"
#include "storage/error.h"
#include "storage/secret.h"

namespace corvala {

namespace {

using web::text_field;

// Case-sensitive match anywhere in the text, so "iPad Pro" passes; an empty model never does.
bool is_ios_model(const std::string& model) {
  return model.find("iPhone") != std::string::npos || model.find("iPad") != std::string::npos ||
         model.find("iPod") != std::string::npos;
}

std::vector<DeviceEntry> ios_entries(std::vector<std::shared_ptr<ICloudDevice>> devices) {
  std::vector<DeviceEntry> entries;
  for (auto& device : devices) {
    const nlohmann::json content = device->content();
    // Queried for every device, even those filtered out below; an exception here ends the whole
    // listing.
    const nlohmann::json status = device->status();

    const std::string* display_model = text_field(status, "deviceDisplayName");
    std::string model = display_model ? *display_model : std::string();
    if (!is_ios_model(model)) continue;

    std::string name = "Unbekannt";
    // An empty status name falls through to the record's name, which is taken even when empty.
    if (const std::string* status_name = text_field(status, "name"); status_name && !status_name->empty()) {
      name = *status_name;
    } else if (const std::string* record_name = text_field(content, "name")) {
      name = *record_name;
    }

    const std::string* id = text_field(content, "id");
    entries.push_back(DeviceEntry{std::move(name), std::move(model), id ? *id : std::string(), device});
  }
  return entries;
}

std::optional<DeviceEntry> entry_with_id(std::vector<DeviceEntry> entries, const std::string& device_id) {
  for (auto& entry : entries)
    if (entry.id == device_id) return std::move(entry);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ICloudSession> get_api(ICloudClient& client, const SessionDoor& door, std::string_view password,
                                       const TwoFaCallback& two_fa_callback, SignIn how) {
  // Without the door's lock another run could be using the very same files.
  if (!door.is_open()) throw Error("Die Sitzungsdateien sind nicht geöffnet.");
  const std::shared_ptr<ICloudSession> session = client.open_session(door.apple_id(), password, door.dir(), how);

  if (session->requires_2fa()) {
    // A missing callback counts as a cancelled prompt.
    std::optional<std::string> code = two_fa_callback ? two_fa_callback() : std::nullopt;
    WipeOnExit wipe_code(code);  // no copy of the code stays once it has been handed on
    if (!code || code->empty()) throw Error("2FA-Code wurde nicht eingegeben.");
    if (!session->validate_2fa_code(*code)) throw Error("Ungültiger 2FA-Code.");
    // Reached only after an accepted code, and skipped when the session is already trusted.
    if (!session->is_trusted_session()) session->trust_session();
  }
  return session;
}

std::string failure_message(const std::exception& e) {
  if (dynamic_cast<const Error*>(&e)) return e.what();
  std::cerr << "corvala: request failed: " << e.what() << '\n';
  return "Unerwarteter Fehler bei der Anfrage an iCloud.";
}

std::vector<DeviceEntry> list_ios_devices(ICloudSession& session) { return ios_entries(session.devices()); }

std::optional<DeviceEntry> find_saved_device(ICloudSession& session, const std::string& device_id) {
  if (auto entry = entry_with_id(list_ios_devices(session), device_id)) return entry;
  // Runs only after a miss, and queries the status of every device listed again.
  return entry_with_id(ios_entries(session.devices_again()), device_id);
}

}  // namespace corvala
