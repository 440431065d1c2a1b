#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "icloud/client.h"

namespace corvala {

struct DeviceEntry {
  std::string name;
  std::string model;
  std::string id;
  std::shared_ptr<ICloudDevice> _device;
};

// Asks the user for a two-factor code; none when the user cancelled.
using TwoFaCallback = std::function<std::optional<std::string>()>;

// How get_api opens the session.
enum class SignIn {
  reuse_saved,        // saved state first; a code only when Apple wants one
  check_password,     // Apple checks the typed password even when saved state would do without it
  ring_without_code,  // for a ring: the password alone when the saved trust is gone (may throw
                      // PasswordOnlyRefused, after which reuse_saved is the way on)
};

// Unseals the session files of apple_id, opens a session in SESSION_DIR and leads through two-factor
// authentication. Does not seal the files again: the caller does, also on failure.
std::shared_ptr<ICloudSession> get_api(ICloudClient& client, std::string_view apple_id, std::string_view password,
                                       const TwoFaCallback& two_fa_callback, SignIn how = SignIn::reuse_saved);

// The session's iPhones, iPads and iPods, in the client's order.
std::vector<DeviceEntry> list_ios_devices(ICloudSession& session);

}  // namespace corvala
