// The settings and two-factor dialogs as a screen reader and a keyboard user meet them: named fields
// with their labels as buddies, and a status line that never hides its text for good.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "dialogs/settings_dialog.h"
#include "dialogs/two_fa_dialog.h"
#include "tests/dialogs/accessible_controls.h"
#include "tests/dialogs/settings_fixture.h"

namespace corvala {
namespace {

using testing::Control;
using testing::focusable_controls;
using testing::sorted;
using testing::speakable;

class DialogAccessibilityTest : public testing::SettingsDialogFixture {};

// focusable_controls already returns its list sorted, so only `expected` is sorted here and
// callers may list the controls in any order. Comparing the whole vectors fails on a missing
// control, an extra one or a changed role, not only on a wrong name.
void expect_named(const std::vector<Control>& actual, const std::vector<Control>& expected) {
  EXPECT_EQ(actual, sorted(expected));
  for (const auto& [name, role] : actual) EXPECT_TRUE(speakable(name)) << name.toStdString();
}

TEST_F(DialogAccessibilityTest, SettingsFieldsAreNamedByTheirLabels) {
  script.on<SettingsDialog>([](SettingsDialog* d) {
    // These are the names assistive technology gets: without the colon that ends the visible
    // labels below, and with a single "&" in the sign-in button's name.
    expect_named(focusable_controls(d), {{"Apple ID (E-Mail)", QAccessible::EditableText},
                                         {"Passwort", QAccessible::EditableText},
                                         {"Anmelden & Geräte laden", QAccessible::Button},
                                         {"iOS-Gerät (Standard)", QAccessible::ComboBox},
                                         {"Speichern", QAccessible::Button},
                                         {"Abbrechen", QAccessible::Button}});
    const std::pair<QString, QWidget*> buddies[] = {{"Apple ID (E-Mail):", d->apple_id_var},
                                                    {"Passwort:", d->pw_entry},
                                                    {"iOS-Gerät (Standard):", d->device_combo}};
    for (const auto& [text, field] : buddies) {
      QLabel* label = nullptr;
      // There is no break, so the last label with this text wins. A failed ASSERT below leaves
      // only this lambda and skips reject(); the script's watchdog then closes the dialog.
      for (auto* candidate : d->findChildren<QLabel*>())
        if (candidate->text() == text) label = candidate;
      ASSERT_NE(label, nullptr) << text.toStdString();
      EXPECT_EQ(label->buddy(), field) << text.toStdString();
    }
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(d->pw_entry)->state().passwordEdit);
    d->reject();
  });
  open();
  EXPECT_TRUE(script.done());
}

TEST_F(DialogAccessibilityTest, TwoFactorCodeFieldIsNamed) {
  script.on<TwoFADialog>([](TwoFADialog* d) {
    expect_named(focusable_controls(d), {{"Bestätigungscode", QAccessible::EditableText},
                                         {"OK", QAccessible::Button},
                                         {"Abbrechen", QAccessible::Button}});
    QLabel* prompt = d->findChild<QLabel*>();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->buddy(), d->entry);
    d->reject();
  });
  // The constructor itself runs the modal loop and returns once the dialog is closed, so the step
  // has to be queued before this line.
  TwoFADialog dialog(nullptr);
  EXPECT_TRUE(script.done());
}

TEST_F(DialogAccessibilityTest, StatusLineElidesInsteadOfWideningTheDialog) {
  // 200 nines plus the 23 characters after them make 223, too long for the dialog's fixed width.
  const QString long_text = QStringLiteral("%1 iOS-Gerät(e) gefunden.").arg(QString(200, QLatin1Char('9')));
  script.on<SettingsDialog>([&](SettingsDialog* d) {
    // Taken before a text is set; each row must leave the dialog at exactly this width.
    const int width = d->width();
    struct Row {
      QString text;
      bool elided;
    };
    const Row rows[] = {{QStringLiteral("Verbinde mit iCloud …"), false},
                        {QStringLiteral("2 iOS-Gerät(e) gefunden."), false},
                        {long_text, true}};
    for (const Row& row : rows) {
      d->status_var->setText(row.text);
      QApplication::processEvents();  // the layout settles
      SCOPED_TRACE(row.text.left(30).toStdString());
      EXPECT_EQ(d->width(), width);
      // text() must keep the full string even when shown_text() is cut. For the long row the
      // tooltip carries the whole text, so a sighted user can still read it.
      EXPECT_EQ(d->status_var->text(), row.text);
      EXPECT_LE(d->status_var->geometry().right(), d->width());
      EXPECT_EQ(d->status_var->is_elided(), row.elided);
      if (row.elided) {
        EXPECT_TRUE(d->status_var->shown_text().endsWith(QChar(0x2026)));
        EXPECT_LT(d->status_var->shown_text().size(), row.text.size());
        EXPECT_EQ(d->status_var->toolTip(), row.text);
      } else {
        EXPECT_EQ(d->status_var->shown_text(), row.text);
        EXPECT_TRUE(d->status_var->toolTip().isEmpty());
      }
    }
    // The long row came last, so its tooltip is still set here; clearing the line must remove it
    // as well.
    d->status_var->clear();
    EXPECT_TRUE(d->status_var->toolTip().isEmpty());
    d->reject();
  });
  open();
  EXPECT_TRUE(script.done());
}

}  // namespace
}  // namespace corvala
