#pragma once
// The sandbox's second start-up: a demo user who set Corvala up a month ago, whose trust (and web
// session) has run out since. Return then rings on the password alone, without a code.
#include "fake_apple/fake_icloud.h"
#include "icloud/client.h"

namespace corvala::sandbox {

// Saves the configuration with the demo iPad and the demo password, signs in once with the code,
// seals the session files, then lets the fake forget the trust and the web session.
void set_up_demo_with_lapsed_trust(testing::FakeICloud& fake, ICloudClient& client);

}  // namespace corvala::sandbox
