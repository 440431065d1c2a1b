// The main window and the About window for a keyboard and screen-reader user: every control named,
// the ⓘ and the link reachable with Tab and opened by their keys, F1 for About while Return stays
// with the play button, a device label that never hides its text for good, and the bell icon on
// every window.
#include <QAccessible>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "app/about_window.h"
#include "app/click_label.h"
#include "app/desktop_identity.h"
#include "tests/app/app_fixture.h"
#include "tests/app/scenario.h"
#include "tests/dialogs/accessible_controls.h"

namespace corvala::testing {
namespace {

const QString kUrl = QStringLiteral("https://corvala.app");

// Catches the request QDesktopServices makes for an https address.
class LinkCatcher : public QObject {
  Q_OBJECT
 public:
  // The handler is registered for the whole process and takes the place of the browser for https
  // addresses while this object lives.
  LinkCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
  // Without this, Qt would keep a handler that is gone, and later tests could not see how the
  // program acts when no browser opens the address.
  ~LinkCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
  QList<QUrl> opened;
 public slots:
  // Qt calls this by its name through the meta-object, so it has to stay a slot called open that
  // takes one QUrl.
  void open(const QUrl& url) { opened.append(url); }
};

// Finds the main window's and the About window's controls the way a user meets them: by focus, by
// title and by the text shown.
class DesktopCitizenTest : public AppTest {
 protected:
  ClickLabel* info_icon() { return app->root->findChild<ClickLabel*>(QStringLiteral("info_icon")); }

  // Null when no modal window is active or when the active one has another title, so a message box
  // is not taken for About.
  QDialog* about_window() {
    auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    return about && about->windowTitle() == QStringLiteral("Über Corvala") ? about : nullptr;
  }

  // Relies on _show_about returning while the window is still open. The caller checks for null and
  // closes the window.
  QDialog* open_about() {
    show_main_window();
    app->_show_about();
    QDialog* about = about_window();
    EXPECT_NE(about, nullptr);
    if (about) {
      // Not an ASSERT, because GoogleTest's fatal checks need a function that returns void.
      EXPECT_TRUE(QTest::qWaitForWindowActive(about));
    }
    return about;
  }

  // Matches the whole text, since the About window may hold other labels of this type; null when
  // none shows the address.
  static ClickLabel* link_of(QDialog* about) {
    for (auto* label : about->findChildren<ClickLabel*>())
      if (label->text() == kUrl) return label;
    return nullptr;
  }

  // Presses Tab in target's window, from the widget that has its focus, until target has it; false
  // after a full round.
  static bool tab_to(QWidget* target) {
    QWidget* window = target->window();
    // The key goes to whichever widget has the focus now, so each press continues from the last.
    // The main window has four focusable controls and About has two, so eight presses go round
    // either one at least twice.
    for (int i = 0; i < 8 && window->focusWidget(); ++i) {
      if (window->focusWidget() == target) return true;
      QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    }
    // Covers a focus gained by the eighth press; false as well when the window has lost its focus
    // widget.
    return window->focusWidget() == target;
  }
};

TEST_F(DesktopCitizenTest, EveryControlHasASpeakableNameAndItsRole) {
  show_main_window();
  auto controls = focusable_controls(app->root);
  // The lists are compared whole, so a new focusable control fails this test until its name and
  // role are added here.
  EXPECT_EQ(controls, sorted({{"Über Corvala", QAccessible::Button},
                              {"Signalton spielen", QAccessible::Button},
                              {"Einstellungen", QAccessible::Button},
                              {"Beenden", QAccessible::Button}}));
  QDialog* about = open_about();
  ASSERT_NE(about, nullptr);
  const auto about_controls = focusable_controls(about);
  EXPECT_EQ(about_controls, sorted({{"Webseite von Corvala Software", QAccessible::Link}, {"OK", QAccessible::Button}}));
  // Joined so that the names of both windows pass the same check for being speakable.
  controls.insert(controls.end(), about_controls.begin(), about_controls.end());
  for (const auto& [name, role] : controls) EXPECT_TRUE(speakable(name)) << name.toStdString();

  // The ones whose use is not plain from the name say it, keys included.
  for (QWidget* widget : {static_cast<QWidget*>(info_icon()), static_cast<QWidget*>(app->btn_sound),
                          static_cast<QWidget*>(link_of(about))}) {
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description).isEmpty());
  }
  // The device label is read whole, even while it is drawn cut.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(app->device_label)->text(QAccessible::Name),
            QStringLiteral("Kein Gerät ausgewählt – bitte Einstellungen öffnen"));
  about->close();
}

// The press comes through the accessibility interface, without a key or mouse event, and must open
// the window before doAction returns.
TEST_F(DesktopCitizenTest, ScreenReaderPressOnTheInfoIconOpensAbout) {
  show_main_window();
  QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(info_icon())->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  actions->doAction(QAccessibleActionInterface::pressAction());
  QDialog* about = about_window();
  ASSERT_NE(about, nullptr);
  about->close();
}

// Each row opens About by another route from the same start, with the focus on the play button.
TEST_F(DesktopCitizenTest, TabReachesTheInfoIconAndSpaceOrF1OpenAbout) {
  struct Row {
    const char* how;
    std::function<void(ClickLabel* icon)> press;
  };
  const Row rows[] = {
      {"Space on the ⓘ reached with Tab",
       [](ClickLabel* icon) {
         // A failure here leaves just this lambda; the row then stops at the check for the About
         // window.
         ASSERT_TRUE(tab_to(icon));
         QTest::keyClick(icon, Qt::Key_Space);
       }},
      {"F1 with the focus on the play button", [](ClickLabel*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1); }},
      {"F1 with the focus on the ⓘ",
       [](ClickLabel* icon) {
         icon->setFocus();
         QTest::keyClick(icon, Qt::Key_F1);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    show_main_window();
    // Gives the Tab row a way to go and the second row the widget that receives F1.
    app->btn_sound->setFocus();
    row.press(info_icon());
    // The window is destroyed after closing, and the QPointer turns null at that moment, where a
    // plain pointer would dangle.
    QPointer<QDialog> about = about_window();
    ASSERT_FALSE(about.isNull());
    EXPECT_TRUE(about->isVisible());
    about->close();
    // Waits for the destruction, so the next row does not start with an old About window around.
    EXPECT_TRUE(QTest::qWaitFor([&] { return about.isNull(); }, 5000));
  }
}

// Return belongs to the play button anywhere in the main window, the focused ⓘ included.
TEST_F(DesktopCitizenTest, ReturnOnTheInfoIconPlaysInsteadOfOpeningAbout) {
  ScriptedUser user;
  // An About window opened by mistake is answered and counted, which the last check relies on.
  user.answer_other_modals();
  const auto result = run_scenario(*app, user,
                                   {{[this] {
                                       app->root->activateWindow();
                                       ASSERT_TRUE(QTest::qWaitForWindowActive(app->root));
                                       info_icon()->setFocus();
                                       QTest::keyClick(info_icon(), Qt::Key_Return);
                                     },
                                     1}});
  EXPECT_FALSE(result.timed_out);
  // No device is configured, so playing ends in this one box: its appearance proves that Return
  // reached the play button.
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].title, "Kein Gerät");
  EXPECT_EQ(user.other_modals, 0);  // no About window
}

TEST_F(DesktopCitizenTest, TabReachesTheLinkAndReturnOrSpaceOpenIt) {
  // Has to exist before the keys are pressed, as it receives the addresses in place of a browser.
  LinkCatcher catcher;
  QDialog* about = open_about();
  ASSERT_NE(about, nullptr);
  ClickLabel* link = link_of(about);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(tab_to(link));
  for (const auto key : {Qt::Key_Return, Qt::Key_Space}) QTest::keyClick(link, key);
  // Two entries for two keys: a key that opened nothing, or opened the address twice, would change
  // the list.
  EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl(kUrl), QUrl(kUrl)}));
  EXPECT_TRUE(about->isVisible());  // Return went to the link, not to the dialog's OK
  about->close();
}

TEST_F(DesktopCitizenTest, WithoutABrowserABoxShowsTheAddressToCopy) {
  // The offscreen platform, like a desktop without a browser, cannot open addresses.
  QDialog* about = open_about();
  ASSERT_NE(about, nullptr);
  // Emptied first, so the address found there later can only come from the button.
  QGuiApplication::clipboard()->clear();
  QString title, text;
  QWidget* owner = nullptr;
  ScriptedUser user;
  // Returns false for a modal that is no message box, which leaves it unhandled. Title and text
  // are copied here because the box may be gone when they are checked.
  user.answer_other_modals([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) return false;
    title = box->windowTitle();
    text = box->text();
    owner = box->parentWidget();
    for (auto* button : box->buttons())
      if (button->text() == QStringLiteral("Adresse kopieren")) button->click();
    return true;
  });
  ClickLabel* link = link_of(about);
  link->setFocus();
  // The checks follow at once, so the box must be opened and answered before keyClick returns.
  QTest::keyClick(link, Qt::Key_Return);
  EXPECT_EQ(title, QStringLiteral("Adresse öffnen"));
  EXPECT_TRUE(text.endsWith(QStringLiteral("\n\n") + kUrl)) << text.toStdString();
  EXPECT_EQ(owner, about);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kUrl);
  EXPECT_TRUE(about->isVisible());
  about->close();
}

// The rows go from cut to whole and back to cut on the same label, so leftovers of the previous
// text would show.
TEST_F(DesktopCitizenTest, DeviceLabelElidesAndShowsTheWholeTextAsTooltip) {
  struct Row {
    const char* what;
    Config config;
    bool elided;
  };
  const Row rows[] = {
      {"first start", Config::object(), true},
      {"a short device name", {{"device_name", "Mein iPhone"}, {"device_model", "iPhone 13"}}, false},
      {"a long device name",
       {{"device_name", "Das iPhone von Annemarie Müller-Lüdenscheidt"}, {"device_model", "iPhone 15 Pro Max"}},
       true},
  };
  show_main_window();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    set_config(row.config);
    // set_config changes the record alone; the label gets its new text here.
    app->device_label->setText(app->_device_label_text());
    // Lets pending layout and paint events run before the label is measured.
    QApplication::processEvents();
    ElidedLabel* label = app->device_label;
    EXPECT_EQ(label->text(), app->_device_label_text());  // the text itself is unchanged
    // However long the text is, the label must end left of the ⓘ and not cover it.
    EXPECT_LT(label->geometry().right(), info_icon()->geometry().left());
    EXPECT_EQ(label->is_elided(), row.elided);
    if (row.elided) {
      const QString shown = label->shown_text();
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      EXPECT_LT(shown.size(), label->text().size());
      // Without the closing ellipsis the rest must be the start of the full text: „Das iPhone…“
      // would leave „Das iPhone“. A cut in the middle would fail.
      EXPECT_TRUE(label->text().startsWith(shown.chopped(1)));
      EXPECT_EQ(label->toolTip(), label->text());
    } else {
      EXPECT_EQ(label->shown_text(), label->text());
      // The row before was cut and had a tooltip, so this also shows that the tooltip is taken
      // away again.
      EXPECT_TRUE(label->toolTip().isEmpty());
    }
  }
  // The long texts must not have widened the window.
  EXPECT_EQ(app->root->size(), QSize(300, 180));
}

TEST_F(DesktopCitizenTest, EveryWindowHasTheBellIconAndTheDesktopEntry) {
  EXPECT_EQ(QGuiApplication::desktopFileName(), QString::fromLatin1(DESKTOP_ID));
  // The icon follows the main window's first paint.
  show_main_window();
  EXPECT_TRUE(QTest::qWaitFor([] { return !QApplication::windowIcon().isNull(); }));
  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  // QIcon does not enlarge a pixmap beyond what it holds, so a missing 256 pixel image would come
  // back smaller and fail.
  for (const int size : {16, 32, 48, 256}) EXPECT_EQ(icon.pixmap(size).size(), QSize(size, size)) << size;
  QDialog* about = open_about();
  ASSERT_NE(about, nullptr);
  // Copies of one QIcon share their cache key, so equal keys mean the very same icon and not one
  // that merely looks alike.
  for (QWidget* window : {app->root, static_cast<QWidget*>(about)})
    EXPECT_EQ(window->windowIcon().cacheKey(), icon.cacheKey()) << window->windowTitle().toStdString();
  about->close();
}

}  // namespace
}  // namespace corvala::testing

#include "desktop_citizen_test.moc"
