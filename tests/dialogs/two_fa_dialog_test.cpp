/*
 * Drives the two-factor dialog as a user would and checks what it leaves in result. The
 * constructor runs the dialog until it closes, so the script is queued first and acts while the
 * constructor is still waiting; the outcome is read after it returns. A table of cases covers ways
 * to leave the dialog and the text each yields, and a separate test checks its look and focus
 * while it is open.
 */
#include "dialogs/two_fa_dialog.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/scripted_user.h"

namespace corvala {
namespace {

using testing::find_button;
using testing::ScriptedUser;

struct TwoFaCase {
  const char* name;
  // Has to close the dialog in the end, since the constructor in ResultMatches returns only then.
  std::function<void(TwoFADialog*)> act;
  // No value for a dialog left without an answer; an empty string for OK with nothing but spaces,
  // or nothing at all, in the field.
  std::optional<std::string> expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const TwoFaCase& c, std::ostream* out) { *out << c.name; }
};

void type(TwoFADialog* dialog, const char* text) { QTest::keyClicks(dialog->entry, QString::fromUtf8(text)); }

class TwoFaOutcome : public ::testing::TestWithParam<TwoFaCase> {};

TEST_P(TwoFaOutcome, ResultMatches) {
  const TwoFaCase& c = GetParam();
  ScriptedUser script;
  // Keys go to the active window only, as they do for a user.
  script.on<TwoFADialog>([&c](TwoFADialog* dialog) { c.act(dialog); },
                         [](TwoFADialog* dialog) { return dialog->isActiveWindow(); });
  TwoFADialog dialog(nullptr);
  EXPECT_TRUE(script.done());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result, c.expected);
}

// The case names end up in the test names, as in ResultMatches/Cancel, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, TwoFaOutcome,
                         ::testing::Values(TwoFaCase{"Cancel",
                                                     [](TwoFADialog* d) {
                                                       // A complete code is typed first, so the case fails
                                                       // if Abbrechen hands over the field's text.
                                                       type(d, "123456");
                                                       find_button(d, "Abbrechen")->click();
                                                     },
                                                     std::nullopt},
                                           TwoFaCase{"CloseControl",
                                                     [](TwoFADialog* d) {
                                                       type(d, "123456");
                                                       d->close();
                                                     },
                                                     std::nullopt},
                                           TwoFaCase{"OkOnEmptyField",
                                                     [](TwoFADialog* d) { find_button(d, "OK")->click(); }, ""},
                                           TwoFaCase{"OkOnSpacesOnly",
                                                     [](TwoFADialog* d) {
                                                       type(d, "   ");
                                                       find_button(d, "OK")->click();
                                                     },
                                                     ""},
                                           TwoFaCase{"OuterSpacesTrimmedInnerKept",
                                                     [](TwoFADialog* d) {
                                                       // Two leading spaces and one trailing space go, the
                                                       // two inner ones stay.
                                                       type(d, "  12 34 56 ");
                                                       find_button(d, "OK")->click();
                                                     },
                                                     "12 34 56"},
                                           TwoFaCase{"FormNotChecked",
                                                     [](TwoFADialog* d) {
                                                       type(d, "abc");
                                                       find_button(d, "OK")->click();
                                                     },
                                                     "abc"},
                                           TwoFaCase{"ReturnInField",
                                                     [](TwoFADialog* d) {
                                                       type(d, " 654321 ");
                                                       QTest::keyClick(d->entry, Qt::Key_Return);
                                                     },
                                                     "654321"},
                                           TwoFaCase{"ReturnWithFocusOnCancel",
                                                     [](TwoFADialog* d) {
                                                       type(d, "111222");
                                                       QPushButton* cancel = find_button(d, "Abbrechen");
                                                       cancel->setFocus();
                                                       // Return goes to the focused Abbrechen button, yet
                                                       // the code is expected as the result: Return
                                                       // confirms the dialog and does not press the button
                                                       // in focus.
                                                       QTest::keyClick(cancel, Qt::Key_Return);
                                                     },
                                                     "111222"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TwoFaDialog, LooksAsSpecifiedAndWaitsForTheUser) {
  QWidget parent;
  bool checked = false;
  ScriptedUser script;
  script.on<TwoFADialog>([&](TwoFADialog* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Zwei-Faktor-Authentifizierung"));
    EXPECT_EQ(d->parentWidget(), &parent);
    EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "the dialog must not be resizable";
    // focusWidget() gives the dialog's own focus child even when its window is not active, so this
    // step needs no isActiveWindow condition.
    EXPECT_EQ(d->focusWidget(), d->entry);
    EXPECT_EQ(d->entry->font().family(), QStringLiteral("Helvetica"));
    EXPECT_EQ(d->entry->font().pointSize(), 16);
    EXPECT_TRUE(d->entry->alignment() & Qt::AlignHCenter);
    EXPECT_FALSE(d->result.has_value());
    // The expectations above count only if the step ran; without this flag a skipped step would
    // look like a pass.
    checked = true;
    d->close();
  });
  // parent is declared earlier and so destroyed later: a dialog on the stack must go before its
  // parent, which would otherwise delete it.
  TwoFADialog dialog(&parent);
  EXPECT_TRUE(checked) << "the constructor returned before the dialog was shown";
}

}  // namespace
}  // namespace corvala
