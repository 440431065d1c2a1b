/*
 * Exercises the main window and its About window through real widgets and Qt events, checking
 * texts, fonts, colours, geometry, focus, modality and what a key or click sets off. The tests
 * work on the App and the scripted client held by the fixture, one of them on a second App built
 * from a saved record. Positions are read after show_main_window(), since a layout places its
 * widgets once the window is shown. Where a message box can open, a ScriptedUser has to exist
 * before the action that opens it, because the box waits for an answer while the test's own code
 * stands still.
 */
#include <QDesktopServices>
#include <QDialog>
#include <QEnterEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QWindow>

#include "app/about_window.h"
#include "app/click_label.h"
#include "tests/app/app_fixture.h"
#include "tests/app/scenario.h"

namespace corvala::testing {
namespace {

// Compares the whole text, emoji and double spaces included, and gives the first match or nullptr.
// The caller uses the result at once, so the texts it asks for must stay equal to those on the
// window.
QPushButton* button_named(QWidget* root, const QString& text) {
  for (auto* button : root->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

ClickLabel* info_icon(App& app) { return app.root->findChild<ClickLabel*>(QStringLiteral("info_icon")); }

// WindowText is the palette role a QLabel draws plain text with.
QColor text_colour(QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

struct LabelCase {
  const char* what;
  Config config;
  QString expected;
};

class MainWindowTest : public AppTest {};

TEST_F(MainWindowTest, DeviceLabelText) {
  const QString none = QStringLiteral("Kein Gerät ausgewählt – bitte Einstellungen öffnen");
  // The name alone decides: missing, empty or not a text, it gives the hint even when a model is
  // there. A missing model keeps its brackets, so the name "Küche" alone gives "Gerät: Küche  ()".
  const LabelCase cases[] = {
      {"name and model", {{"device_name", "Mein iPhone"}, {"device_model", "iPhone 13"}},
       QStringLiteral("Gerät: Mein iPhone  (iPhone 13)")},
      {"umlauts", {{"device_name", "Jörgs iPad"}, {"device_model", "iPad Pro"}},
       QStringLiteral("Gerät: Jörgs iPad  (iPad Pro)")},
      {"name without model key", {{"device_name", "Küche"}}, QStringLiteral("Gerät: Küche  ()")},
      {"empty name with a model", {{"device_name", ""}, {"device_model", "iPhone 13"}}, none},
      {"no device keys", {{"apple_id", "a@b.de"}}, none},
      {"empty record", Config::object(), none},
      {"name that is no text", {{"device_name", 42}, {"device_model", "iPhone 13"}}, none},
  };
  for (const auto& c : cases) {
    set_config(c.config);
    EXPECT_EQ(app->_device_label_text(), c.expected) << c.what;
  }
}

TEST_F(MainWindowTest, StartsWithTheSavedDeviceAndTheLabelStyle) {
  save_config({{"apple_id", "a@b.de"}, {"device_name", "Mein iPhone"}, {"device_model", "iPhone 13"}});
  // This second App is built after the record was saved, so the label shows what construction
  // alone puts there, without a set_config() or setText() from the test.
  App started(*client);
  EXPECT_EQ(started.device_label->text(), QStringLiteral("Gerät: Mein iPhone  (iPhone 13)"));
  EXPECT_EQ(text_colour(started.device_label), QColor("gray"));
  EXPECT_EQ(started.device_label->font().family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(started.device_label->font().pointSize(), 9);
  EXPECT_EQ(started.root->windowTitle(), QStringLiteral("Corvala"));
  // A saved Apple ID must not lead to a sign-in at start; the session pointer stays null until
  // something asks for one.
  EXPECT_EQ(started.api, nullptr);
}

TEST_F(MainWindowTest, ButtonsInOrderWithTheProgramWideFont) {
  // findChildren() follows the order of the children in the object tree. The y checks in the loop
  // tie that order to the one on screen, because a button placed higher than its predecessor would
  // give a negative gap.
  const auto buttons = app->root->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_EQ(buttons[0], app->btn_sound);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("🔔  Signalton spielen"));
  EXPECT_EQ(buttons[1]->text(), QStringLiteral("⚙️  Einstellungen"));
  EXPECT_EQ(buttons[2]->text(), QStringLiteral("✖  Beenden"));
  show_main_window();
  // -1 marks that no button has been seen yet, so the gap is first measured at the second one.
  // With a button at y 60 and 30 high, the next has to start at 96.
  int previous_bottom = -1;
  for (auto* button : buttons) {
    EXPECT_EQ(button->font().family(), QStringLiteral("Helvetica"));
    EXPECT_EQ(button->font().pointSize(), 10);
    EXPECT_EQ(button->x(), 20);
    // The window is 300 wide with a margin of 20 on both sides, which leaves 260.
    EXPECT_EQ(button->width(), 300 - 2 * 20);
    if (previous_bottom >= 0) {
      EXPECT_EQ(button->y() - previous_bottom, 6);  // 3 px below one, 3 above the next
    }
    previous_bottom = button->y() + button->height();
  }
  // The top row starts at the margin; its two labels are centred in it.
  auto* icon = info_icon(*app);
  EXPECT_EQ(app->device_label->x(), 20);
  // The taller label fills the row and so touches the margin, while the shorter one sits a little
  // lower. Which is taller depends on the font, hence the minimum of both.
  EXPECT_EQ(std::min(app->device_label->y(), icon->y()), 20);
  // QRect::right() is left + width - 1, the last column inside the rectangle, so the margin of 20
  // puts it at 279.
  EXPECT_EQ(icon->geometry().right(), 300 - 20 - 1);
  // bottom() is likewise the last row inside, and the extra - 1 turns the difference into free
  // pixels: a bottom of 45 and a button at 61 give 15, which is 12 below the row and 3 above the
  // button.
  EXPECT_EQ(app->btn_sound->y() - std::max(app->device_label->geometry().bottom(), icon->geometry().bottom()) - 1,
            12 + 3);
  // With the focus here from the start, Return plays the sound without a click first.
  EXPECT_EQ(QApplication::focusWidget(), app->btn_sound);
}

TEST_F(MainWindowTest, FixedSizeWhateverTheLabel) {
  // 200 wide letters need far more than 300 pixels, so a window that followed its layout would
  // grow here.
  set_config({{"device_name", std::string(200, 'X')}, {"device_model", "iPhone 13"}});
  app->device_label->setText(app->_device_label_text());
  show_main_window();
  EXPECT_EQ(app->root->size(), QSize(300, 180));
  EXPECT_EQ(app->root->minimumSize(), QSize(300, 180));
  EXPECT_EQ(app->root->maximumSize(), QSize(300, 180));
  EXPECT_FALSE(app->root->windowFlags() & Qt::WindowMaximizeButtonHint);
  // Equal minimum and maximum sizes make Qt clamp this request, so the size read next must be the
  // old one.
  app->root->resize(600, 400);
  EXPECT_EQ(app->root->size(), QSize(300, 180));
}

// With no device chosen every call of _play_sound shows one "Kein Gerät" box, so the boxes count the calls.
// The run would end early if Beenden clicked on Return, and a settings dialog would show as another modal.
TEST_F(MainWindowTest, ReturnFromAnyFocusedWidgetPlaysExactlyOnce) {
  ScriptedUser user;
  user.answer_other_modals();
  std::vector<Step> steps;
  int presses = 0;
  for (const auto* text : {"🔔  Signalton spielen", "⚙️  Einstellungen", "✖  Beenden"}) {
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
      // The steps run after both loops have ended, so text and key are captured by value; text
      // points to a string literal and stays valid. Three buttons times two keys give totals of 1
      // to 6, and a step waits until the box of the one before has been seen.
      steps.push_back({[this, text, key] {
                         // A closed box hands the focus back to the main window, as a desktop does.
                         app->root->activateWindow();
                         // A widget gets the keyboard focus only in an active window, so
                         // setFocus() below would have no effect yet without this wait.
                         ASSERT_TRUE(QTest::qWaitForWindowActive(app->root));
                         auto* button = button_named(app->root, QString::fromUtf8(text));
                         button->setFocus();
                         QTest::keyClick(button, key);
                       },
                       ++presses});
    }
  }
  const auto result = run_scenario(*app, user, steps);
  EXPECT_FALSE(result.timed_out);
  // More boxes than presses would mean that one key rang twice, fewer that one was lost.
  ASSERT_EQ(int(user.boxes.size()), presses);
  EXPECT_EQ(user.other_modals, 0);
  for (const auto& box : user.boxes) {
    EXPECT_EQ(box.title, "Kein Gerät");
    EXPECT_EQ(box.text, "Bitte zuerst ein Gerät in den Einstellungen auswählen.");
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.parent, app->root);
  }
  // Without a chosen device the request ends before the client is asked to sign in.
  EXPECT_EQ(client->opens, 0);
}

TEST_F(MainWindowTest, InfoIconHoverColoursAndClick) {
  show_main_window();
  auto* icon = info_icon(*app);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->text(), QString(QChar(0x24D8)));
  EXPECT_EQ(icon->font().pointSize(), 13);
  EXPECT_EQ(icon->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(text_colour(icon), QColor("#888"));

  // Enter and leave events are sent by hand, so the colours do not depend on where the pointer
  // happens to be.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(icon, &enter);
  EXPECT_EQ(text_colour(icon), QColor("#0066cc"));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(icon, &leave);
  EXPECT_EQ(text_colour(icon), QColor("#888"));

  // The right button is tried first, while no dialog exists yet, so an empty list proves that it
  // opened none.
  QTest::mouseClick(icon, Qt::RightButton);
  EXPECT_TRUE(app->root->findChildren<QDialog*>().isEmpty());
  QTest::mouseClick(icon, Qt::LeftButton);
  // The click has already returned here with the window still open, which holds only as long as
  // the window is shown without blocking its caller.
  const auto windows = app->root->findChildren<QDialog*>();
  ASSERT_EQ(windows.size(), 1);
  EXPECT_EQ(windows[0]->windowTitle(), QStringLiteral("Über Corvala"));
}

// Catches the request QDesktopServices makes for an https address.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  // setUrlHandler() gets this method by its name as a string and calls it through the meta-object
  // system. It therefore has to be a slot of a Q_OBJECT class, which in a .cpp file needs the .moc
  // include at the end.
  void open(const QUrl& url) { opened.append(url); }
};

class AboutWindowTest : public AppTest {
 protected:
  // Returns the open window once it is exposed, or nullptr after a failed expectation, which is
  // why callers assert on the result. ASSERT macros work only in functions returning void, so this
  // one uses EXPECT.
  QDialog* open_about() {
    show_main_window();
    app->_show_about();  // returns at once
    auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    EXPECT_NE(about, nullptr);
    if (about) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(about));
    }
    return about;
  }
};

TEST_F(AboutWindowTest, Contents) {
  QDialog* about = open_about();
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->windowTitle(), QStringLiteral("Über Corvala"));
  EXPECT_EQ(about->parentWidget(), app->root);
  EXPECT_TRUE(about->isVisible());

  QStringList texts;
  for (auto* label : about->findChildren<QLabel*>()) texts << label->text();
  EXPECT_EQ(texts, (QStringList{"Corvala", "Version 1.0", "Entwickelt von Corvala Software", "https://corvala.app",
                                "© 2026 Corvala Software"}));
  const auto labels = about->findChildren<QLabel*>();
  EXPECT_TRUE(labels[0]->font().bold());
  EXPECT_EQ(labels[0]->font().pointSize(), 14);
  for (int i = 1; i < labels.size(); ++i) EXPECT_EQ(labels[i]->font().pointSize(), 10) << i;
  EXPECT_EQ(text_colour(labels[1]), QColor("gray"));
  EXPECT_EQ(text_colour(labels[3]), QColor("#0066cc"));
  EXPECT_EQ(labels[3]->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(text_colour(labels[4]), QColor("gray"));
  // Centred one below the other.
  for (auto* label : labels) EXPECT_NEAR(label->geometry().center().x(), about->width() / 2, 1) << label->text().toStdString();

  // QLabel derives from QFrame, so this list holds the labels too, and the separator has to be
  // picked out by its shape.
  const auto frames = about->findChildren<QFrame*>();
  const auto separator = std::find_if(frames.begin(), frames.end(), [](QFrame* f) { return f->frameShape() == QFrame::HLine; });
  ASSERT_NE(separator, frames.end());
  EXPECT_EQ((*separator)->width(), about->width() - 2 * 24);

  EXPECT_EQ(about->minimumSize(), about->maximumSize());  // not resizable
  const auto buttons = about->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("OK"));
}

TEST_F(AboutWindowTest, ModalToTheMainWindowAndOkCloses) {
  QDialog* about = open_about();
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->windowModality(), Qt::WindowModal);

  // The main window's buttons do not react while it is open: no "Kein Gerät" box, no second window.
  // Input as the window system delivers it, where modality applies. A click or a Return that got
  // through would open the "Kein Gerät" box at once, inside the event.
  ScriptedUser user;
  // Returning true for the About window leaves it open for the test; any other modal gets the
  // usual answer.
  user.answer_other_modals([about](QWidget* modal) { return modal == about; });
  QWindow* main_window = app->root->windowHandle();
  // The events go to the QWindow, so a widget's centre has to be given in the main window's
  // coordinates.
  const auto centre_of = [&](QWidget* w) { return w->mapTo(app->root, w->rect().center()); };
  QTest::mouseClick(main_window, Qt::LeftButton, {}, centre_of(app->btn_sound));
  QTest::keyClick(main_window, Qt::Key_Return);
  QTest::mouseClick(main_window, Qt::LeftButton, {}, centre_of(info_icon(*app)));
  EXPECT_TRUE(user.boxes.empty());
  // The one dialog is the About window itself. A message box would count here as well, since
  // QMessageBox is a QDialog.
  EXPECT_EQ(app->root->findChildren<QDialog*>().size(), 1);

  // QPointer turns null when the dialog is deleted. The deletion has to come later than the click,
  // as isVisible() is still read from the object right after it.
  QPointer<QDialog> watched(about);
  QTest::mouseClick(about->findChildren<QPushButton*>().first(), Qt::LeftButton);
  EXPECT_FALSE(about->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, 5000));  // deleted once closed
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  // Once it is closed the same click goes through.
  app->root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app->root));
  QTest::mouseClick(main_window, Qt::LeftButton, {}, centre_of(app->btn_sound));
  // This is the counterpart to the silence above: the same click at the same place now brings a
  // box, so it was the modality that held it back and not a wrong position.
  EXPECT_EQ(user.boxes.size(), 1u);
}

TEST_F(AboutWindowTest, EachClickOpensANewWindow) {
  // The first window deletes itself after closing, so a plain pointer would dangle. The two
  // addresses are not compared, because the second window may get the memory of the first.
  QPointer<QDialog> first(open_about());
  ASSERT_FALSE(first.isNull());
  first->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 5000));
  QDialog* second = open_about();
  ASSERT_NE(second, nullptr);
  second->close();
}

TEST_F(AboutWindowTest, LinkOpensTheBrowserAndLeavesTheWindowOpen) {
  UrlCatcher catcher;
  // From here on https addresses go to the catcher instead of a browser. The setting holds for the
  // whole process and the catcher is a local object, so it is taken back right after the click.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  QDialog* about = open_about();
  ASSERT_NE(about, nullptr);
  QLabel* link = nullptr;
  for (auto* label : about->findChildren<QLabel*>())
    if (label->text() == QStringLiteral("https://corvala.app")) link = label;
  ASSERT_NE(link, nullptr);
  QTest::mouseClick(link, Qt::LeftButton);
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("https://corvala.app"))});
  EXPECT_TRUE(about->isVisible());
  about->close();
}

// The program's button font is for the buttons of its own windows; a message box's buttons, an added
// one too, keep the toolkit's font.
TEST_F(AboutWindowTest, MessageBoxButtonsKeepTheToolkitFont) {
  show_main_window();
  const QString toolkit_font = QApplication::font().toString();
  // If both fonts were equal, the comparison of the box buttons below would prove nothing.
  ASSERT_NE(app->btn_sound->font().toString().toStdString(), toolkit_font.toStdString())
      << "the program's button font must differ";
  struct BoxCase {
    const char* what;
    std::function<void()> show;
    QStringList buttons;
  };
  const BoxCase cases[] = {
      {"the play button's box without a device", [this] { app->btn_sound->click(); }, {"OK"}},
      {"the About window's address box, offscreen without a browser",
       [this] {
         QDialog* about = open_about();
         ASSERT_NE(about, nullptr);
         for (auto* label : about->findChildren<QLabel*>()) {
           if (label->text() != QStringLiteral("https://corvala.app")) continue;
           // The link is worked by keyboard here: it takes the focus and reacts to Return. No
           // https handler is set in this test, so the address box comes up instead.
           label->setFocus();
           QTest::keyClick(label, Qt::Key_Return);
         }
         about->close();
       },
       {"Adresse kopieren", "OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QStringList texts;
    QStringList fonts;
    ScriptedUser user;
    // The buttons are read while the box is open, before the click on the first one ends it.
    user.on<QMessageBox>([&](QMessageBox* box) {
      for (auto* button : box->buttons()) {
        texts << button->text();
        fonts << button->font().toString();
      }
      box->buttons().front()->click();
    });
    c.show();
    EXPECT_TRUE(user.done());
    // The platform decides the order of the buttons in a box, so the texts are sorted, and the
    // expected lists are written in sorted order.
    texts.sort();
    EXPECT_EQ(texts.join(" | ").toStdString(), c.buttons.join(" | ").toStdString());
    // QStringList(n, font) holds n copies of the font, so a box with two buttons must give the
    // same font twice.
    EXPECT_EQ(fonts.join(" | ").toStdString(), QStringList(c.buttons.size(), toolkit_font).join(" | ").toStdString());
  }
  // The boxes must leave the program's own buttons as they were.
  for (auto* button : app->root->findChildren<QPushButton*>()) {
    EXPECT_EQ(button->font().family(), QStringLiteral("Helvetica"));
    EXPECT_EQ(button->font().pointSize(), 10);
  }
}

}  // namespace
}  // namespace corvala::testing

#include "main_window_test.moc"
