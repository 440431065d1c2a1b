// The credential store made unreachable: the session bus is pointed nowhere before anything uses it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dialogs/settings_dialog.h"
#include "storage/credential_store.h"
#include "storage/error.h"
#include "tests/dialogs/settings_fixture.h"

namespace corvala {
namespace {

using testing::BoxSeen;
using testing::find_button;

class UnreachableStore : public testing::SettingsDialogFixture {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvala-bus", 1);
    SettingsDialogFixture::SetUp();
  }
  void TearDown() override {}  // nothing could be stored, nor deleted
};

TEST_F(UnreachableStore, DialogOpensAndSavingShowsTheError) {
  // Checks the premise first: if this lookup did not throw, the box below would prove nothing
  // about an unreachable store, so the test stops here.
  ASSERT_THROW(get_password(KEYRING_SERVICE, "anna@example.com"), Error) << "the store is reachable after all";
  config = {{"apple_id", "anna@example.com"}};
  BoxSeen box;
  // The steps are queued before open(), because the dialog runs inside the constructor called
  // there. The click on Speichern brings up the box, and the last step finds the dialog still open
  // after the failed save and closes it, so that open() can return.
  script
      .on<SettingsDialog>([](SettingsDialog* d) {
        EXPECT_TRUE(d->pw_entry->text().isEmpty());
        d->pw_entry->setText("pw");
        find_button(d, "Speichern")->click();
      })
      .on_box(&box)
      .on<SettingsDialog>([](SettingsDialog* d) { d->close(); });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(box.title, "Fehler");
  EXPECT_EQ(box.text, "Der Schlüsselbund des Systems ist nicht erreichbar.");
}

}  // namespace
}  // namespace corvala
