#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "icloud/client.h"
#include "storage/session_door.h"

namespace corvala {

struct DeviceEntry {
  std::string name;
  std::string model;
  std::string id;
  std::shared_ptr<ICloudDevice> _device;
};

// Asks the user for a two-factor code; none when the user cancelled.
using TwoFaCallback = std::function<std::optional<std::string>()>;

// Opens a session for the door's Apple ID in the files the open door holds and leads through two-factor
// authentication. The door stays open: closing it seals the files, also on failure. Throws Error when
// the door is not open.
std::shared_ptr<ICloudSession> get_api(ICloudClient& client, const SessionDoor& door, std::string_view password,
                                       const TwoFaCallback& two_fa_callback, SignIn how = SignIn::reuse_saved);

// The text the user reads for a failed sign-in, list or ring: a corvala::Error's own German message;
// anything else is unexpected, is written to stderr and gets one plain German sentence.
std::string failure_message(const std::exception& e);

// The session's iPhones, iPads and iPods, in the client's order.
std::vector<DeviceEntry> list_ios_devices(ICloudSession& session);

// The iOS device whose id is exactly device_id, from a fresh list; none when it is not there. Find My's
// first list can leave devices out, so a device missing from it gets one more look before it counts as
// missing. Never another device in its place.
std::optional<DeviceEntry> find_saved_device(ICloudSession& session, const std::string& device_id);

}  // namespace corvala
