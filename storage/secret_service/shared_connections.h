#pragma once
// The connections to the Secret Service that the process keeps and its threads share.
#include <functional>

#include "storage/secret_service/client.h"

namespace corvala::secret_service {

// Runs use on a connection of the process's own: opening one costs a key exchange with the service,
// and a ring makes several keyring calls, so connections are kept for the next use. Each use has a
// connection to itself, so a thread that waits on a person (an unlock or access dialog) keeps no
// other thread from the keyring: that one is given another connection.
//
// A kept connection whose service has left since is replaced first. When use fails on a connection
// for any reason but a person's answer or a call left unanswered, it runs once more before the
// failure counts: on the same connection with a new transfer session while its service still
// serves (the key exchange may have gone wrong), else on a new connection (the service may have
// restarted a moment ago). So use must be fit to run twice: a call of the first run may have taken
// effect.
void with_connection(const std::function<void(Connection&)>& use);

}  // namespace corvala::secret_service
