// Linux, KeePassXC as shipped (access confirmation on): a read of another client's item waits for
// KeePassXC's access dialog, which nobody answers here.
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "keyring_test_support.h"
#include "storage/credential_store.h"
#include "storage/secret_service/client.h"
#include "storage/settings_store.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;
using test::error_message_of;
using test::read_bytes;

constexpr const char* kNoAnswer =
    "Der Schlüsselbund des Systems hat keine Bestätigung erhalten. Bitte seine Rückfrage beantworten und es erneut "
    "versuchen.";

// The prompts the service holds open now, from its object tree.
int open_prompts() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return -1;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/prompt",
                                                "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  int count = 0;
  if (reply) {
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    for (std::string_view rest(xml); rest.find("<node name=") != std::string_view::npos;) {
      rest.remove_prefix(rest.find("<node name=") + 1);
      ++count;
    }
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return count;
}

bool default_collection_locked() {
  return std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                     "/org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get "
                     "string:org.freedesktop.Secret.Collection string:Locked | grep -q 'boolean true'") == 0;
}

class PersonTimeout {
 public:
  explicit PersonTimeout(std::chrono::milliseconds timeout) : before_(secret_service::person_timeout()) {
    secret_service::set_person_timeout(timeout);
  }
  ~PersonTimeout() { secret_service::set_person_timeout(before_); }

 private:
  std::chrono::milliseconds before_;
};

TEST(KeyringPrompt, APendingPromptHoldsUpNoOtherCallAndEndsDismissedAtItsTime) {
  CORVALA_ONLY_WITH_KEYRING("keepassxc-confirm");
  ASSERT_EQ(std::system("printf %s fremd | secret-tool store --label=fremd service Velmora username fremd@example.com"),
            0);
  const PersonTimeout timeout(4s);

  const auto began = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [] {
    return error_message_of([] { get_password(KEYRING_SERVICE, "fremd@example.com"); });
  });
  for (int i = 0; i < 300 && open_prompts() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(open_prompts(), 1) << "the read did not come to KeePassXC's access dialog";

  // Meanwhile the program's own items need no confirmation, and their calls go through.
  set_password(KEYRING_SERVICE, "eigen@example.com", "eigenes");
  EXPECT_TRUE(get_password(KEYRING_SERVICE, "eigen@example.com") == std::optional<std::string>("eigenes"));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the other calls waited for the pending prompt";

  EXPECT_EQ(pending.get(), kNoAnswer);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 14s);
  // KeePassXC lets a prompt object go a moment after it has sent Completed.
  for (int i = 0; i < 200 && open_prompts() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_prompts(), 0) << "the prompt outlived its time";
  // The items stay: KeePassXC confirms access per connection, and the session is a throw-away one.
}

class KeyringPromptFiles : public test::FreshAppData {};

// Runs in a KeePassXC of its own (scripts/test): it leaves KeePassXC locked, waiting at its unlock
// dialog.
TEST_F(KeyringPromptFiles, ADatabaseLockedPastTheWaitIsNoDamagedConfiguration) {
  CORVALA_ONLY_WITH_KEYRING("keepassxc-confirm");
  save_config(Config{{"apple_id", "gesperrt@example.com"}});
  const std::string saved = read_bytes(CONFIG_PATH);
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.keepassxc.KeePassXC.MainWindow /keepassxc "
                        "org.keepassxc.KeePassXC.MainWindow.lockAllDatabases >/dev/null"),
            0);
  // KeePassXC locks a moment after it has answered.
  for (int i = 0; i < 300 && !default_collection_locked(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(default_collection_locked());
  const PersonTimeout timeout(3s);

  // Read as empty, the record would be replaced by the next save and the program start unset up.
  EXPECT_EQ(error_message_of([] { load_config(); }), "Der Schlüsselbund des Systems ist nicht erreichbar.");
  EXPECT_EQ(read_bytes(CONFIG_PATH), saved);
}

}  // namespace
}  // namespace corvala
