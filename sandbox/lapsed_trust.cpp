#include "sandbox/lapsed_trust.h"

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
  {
    SessionDoor door(kDemoAppleId);
    door.open();
    const auto session = get_api(client, door, kDemoPassword, [] { return std::optional<std::string>(kDemoCode); });
    list_ios_devices(*session);
  }
  fake.expire_web_session();
  fake.expire_trust_tokens();
  fake.reset_counters();
}

}  // namespace corvala::sandbox
