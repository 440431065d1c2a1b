#pragma once
// The sandbox's second start-up: a demo user who set Corvala up a month ago, whose trust (and web
// session) has run out since by the dates Apple gave them. Return then rings on the password alone,
// without a code, the way a real lapse goes.
#include "fake_apple/fake_icloud.h"
#include "icloud/client.h"

namespace corvala::sandbox {

// Saves the configuration with the demo iPad and the demo password, signs in once with the code 31 days
// ago by the fake's clock and seals the session files.
void set_up_demo_with_lapsed_trust(testing::FakeICloud& fake, ICloudClient& client);

}  // namespace corvala::sandbox
