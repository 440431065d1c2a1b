#include "sandbox/lapsed_trust.h"

#include <chrono>
#include <optional>
#include <string>

#include "icloud/sign_in.h"
#include "sandbox/demo_account.h"
#include "storage/credential_store.h"
#include "storage/session_door.h"
#include "storage/settings_store.h"

namespace corvala::sandbox {

void set_up_demo_with_lapsed_trust(testing::FakeICloud& fake, ICloudClient& client) {
  save_config(Config{{"apple_id", kDemoAppleId},
                     {"device_id", kDemoIpadId},
                     {"device_name", kDemoIpadName},
                     {"device_model", "iPad Air"}});
  set_password(KEYRING_SERVICE, kDemoAppleId, kDemoPassword);
  // The code was typed 31 days ago by the fake's clock: the trust it bought lapsed a day ago, and so did
  // the cookies of that web session, both by the dates Apple gave them (which is also why that session
  // lists nothing now).
  fake.set_clock_offset(-std::chrono::hours(31 * 24));
  {
    SessionDoor door(kDemoAppleId);
    door.open();
    get_api(client, door, kDemoPassword, [] { return std::optional<std::string>(kDemoCode); });
  }
  fake.set_clock_offset({});
  fake.reset_counters();
}

}  // namespace corvala::sandbox
