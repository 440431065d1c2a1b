// Text from outside the program (a device name, a text from Apple) that looks like markup is shown
// as it is, wherever it reaches the screen: the main window's label and its tooltip, the device list
// of the settings, the success box and the error boxes.
#include <string>

#include <QComboBox>
#include <QHelpEvent>
#include <QToolTip>

#include "dialogs/settings_dialog.h"
#include "storage/credential_store.h"
#include "tests/app/app_fixture.h"
#include "tests/app/scenario.h"
#include "tests/support/shown_text.h"

namespace corvala::testing {
namespace {

const char* const kMarkupNames[] = {
    "<b>x</b>",
    "<img src=/etc/passwd>",
    "<a href=\"https://example.com\">x</a>",
    "&amp;",
};

constexpr const char* kAppleId = "markup@example.com";
// Long enough that the label is cut and the whole text goes to the tooltip.
constexpr const char* kLongModel = "iPhone 15 Pro Max mit einer ungewöhnlich langen Modellbezeichnung";

class OutsideTextTest : public AppTest {
 protected:
  // A fresh App whose chosen device and only device in the account is called name.
  void start_with_device_named(const std::string& name) {
    restart();
    client->session->device_list = {make_device("phone-1", name, kLongModel)};
    set_config({{"apple_id", kAppleId}, {"device_id", "phone-1"}, {"device_name", name}, {"device_model", kLongModel}});
    set_password(KEYRING_SERVICE, kAppleId, "test-passwort");
  }

  // The one box that a press of the play button brings.
  BoxSeen box_after_press() {
    ScriptedUser user;
    user.answer_other_modals();
    const auto result = run_scenario(*app, user, {{[this] { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }, 1}});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(user.boxes.size(), 1u);
    return user.boxes.empty() ? BoxSeen{} : user.boxes[0];
  }
};

TEST_F(OutsideTextTest, MarkupInADeviceNameOrAnAppleTextIsShownAsItIs) {
  for (const std::string name : kMarkupNames) {
    SCOPED_TRACE(name);
    start_with_device_named(name);
    app->device_label->setText(app->_device_label_text());
    show_main_window();
    const std::string label_text = "Gerät: " + name + "  (" + kLongModel + ")";
    EXPECT_EQ(shown_text(app->device_label->text(), app->device_label->textFormat()).toStdString(), label_text);
    ASSERT_TRUE(app->device_label->is_elided());
    const QPoint inside(5, 5);
    QHelpEvent hover(QEvent::ToolTip, inside, app->device_label->mapToGlobal(inside));
    QApplication::sendEvent(app->device_label, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(shown_text(QToolTip::text(), Qt::AutoText).toStdString(), label_text);
    QToolTip::hideText();

    const BoxSeen success = box_after_press();
    EXPECT_EQ(success.title, "Signalton");
    EXPECT_EQ(success.shown, "✅ Signalton wird auf «" + name + "» abgespielt.");

    start_with_device_named(name);
    client->session->list_error = "Find My meldet: " + name;
    const BoxSeen failure = box_after_press();
    EXPECT_EQ(failure.title, "Fehler");
    EXPECT_EQ(failure.shown, "Find My meldet: " + name);

    // The settings: the device list after a sign-in, then the box of a sign-in that fails.
    start_with_device_named(name);
    std::string listed, current;
    ScriptedUser user;
    user.on<SettingsDialog>([&](SettingsDialog* dialog) {
      find_button(dialog, QStringLiteral("Anmelden && Geräte laden"))->click();
      listed = dialog->device_combo->itemText(0).toStdString();
      current = dialog->device_combo->currentText().toStdString();
      client->open_error = "Apple meldet: " + name;
      find_button(dialog, QStringLiteral("Anmelden && Geräte laden"))->click();
      dialog->close();
    });
    user.answer_other_modals();
    app->_open_settings();
    EXPECT_TRUE(user.done());
    const std::string entry = name + " (" + kLongModel + ")";
    EXPECT_EQ(listed, entry);
    EXPECT_EQ(current, entry);
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].title, "Fehler");
    EXPECT_EQ(user.boxes[0].shown, "Apple meldet: " + name);
  }
}

}  // namespace
}  // namespace corvala::testing
