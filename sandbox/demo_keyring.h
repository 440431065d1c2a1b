#pragma once

namespace corvala::sandbox {

// Removes the demo account's password from the desktop's keyring, where saving in the sandbox put
// it, so trying the sandbox leaves no entry behind. Quiet when there is none or no keyring.
void forget_demo_password();

}  // namespace corvala::sandbox
