#pragma once
// The two socket calls the fake makes itself; each platform spells them differently.

namespace corvala::testing::detail {

// Ends both directions of an open connection at once, as a dropped network would.
void shut_down_socket(int socket);

// Lets a restarted fake bind its old port again while the last connections still linger, and
// nothing more: no second server may share the port.
void allow_quick_rebind(int socket);

}  // namespace corvala::testing::detail
