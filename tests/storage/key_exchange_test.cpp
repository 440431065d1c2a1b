// Linux only: fresh key exchanges with the running provider, each proven by a secret read back
// through its session. KWallet derives the session key its own way for some keys and shared secrets;
// a session that goes wrong garbles every secret it carries.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "keyring_test_support.h"
#include "storage/credential_store.h"
#include "storage/secret_service/client.h"
#include "storage/secret_service/transfer.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using secret_service::Connection;
using secret_service::Transfer;

constexpr size_t kGroupBytes = 128;

// Keys whose public half starts with FF and a byte of 80 or more: a reader that takes the bytes as a
// signed number, as KWallet does, sees a negative one.
Transfer keys_read_as_negative() {
  for (;;) {
    Transfer keys;
    const std::string public_key = keys.public_key();
    const std::string number = public_key.substr(public_key.size() - kGroupBytes);
    if (static_cast<unsigned char>(number[0]) == 0xFF && static_cast<unsigned char>(number[1]) >= 0x80) return keys;
  }
}

TEST(KeyExchange, EveryFreshSessionCarriesTheSecretIntact) {
  const std::string user = "austausch@example.com";
  const std::string password = "Schlüsseltausch – € 🔔";
  set_password(KEYRING_SERVICE, user, password);

  const struct {
    const char* keys;
    int sessions;
    std::function<Transfer()> make;
  } kinds[] = {
      // A shared secret with a leading zero byte comes once in 256 sessions.
      {"random keys", 600, [] { return Transfer(); }},
      {"keys a signed reader takes for negative", 12, keys_read_as_negative},
  };
  // The sessions are opened a few to a connection: each new client costs the daemon memory it keeps.
  constexpr int kSessionsPerConnection = 100;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.keys);
    int failed = 0;
    std::string first_cause;
    std::optional<Connection> keyring;
    for (int i = 0; i < kind.sessions; ++i) {
      try {
        if (!keyring || i % kSessionsPerConnection == 0) {
          keyring.emplace(kind.make());
        } else {
          keyring->renew_session(kind.make());
        }
        const auto item = keyring->readable_item({{"service", std::string(KEYRING_SERVICE)}, {"username", user}});
        if (!item || keyring->secret_of(*item).bytes.text() != password) throw secret_service::Failure("other secret");
      } catch (const secret_service::Failure& failure) {
        if (failed++ == 0) first_cause = failure.what();
        keyring.reset();
      }
    }
    EXPECT_EQ(failed, 0) << "sessions of " << kind.sessions << " that failed; the first: " << first_cause;
  }
  delete_password(KEYRING_SERVICE, user);
}

}  // namespace
}  // namespace corvala
