// `corvala --ring` against the real App: the play request without the main window, its exit status,
// the announcement in place of the success box, and the boxes and dialogs that still come.
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QEvent>
#include <QLineEdit>
#include <QTimer>

#include "app/ring_command.h"
#include "dialogs/two_fa_dialog.h"
#include "storage/credential_store.h"
#include "storage/session_lock.h"
#include "storage/session_vault.h"
#include "tests/app/app_fixture.h"
#include "tests/support/scripted_user.h"

namespace corvala::testing {
namespace {

constexpr const char* kPassword = "test-passwort";  // a dummy, fine to show
// Serves as the expected text of both the announcement and the success box; the name in it is that
// of the device configure() puts on the list.
const std::string kRang = "✅ Signalton wird auf «Mein iPhone» abgespielt.";

struct Announcement {
  std::string title, text;
};

// Counts every time a widget is shown.
class ShowCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shows;
    // False lets the event go on to the widget, so counting leaves the window's behaviour as it
    // is.
    return false;
  }
  int shows = 0;
};

// Standard error of this process while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : previous_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CapturedStderr() { std::cerr.rdbuf(previous_); }
  std::string text() const { return captured_.str(); }

 private:
  // Must stay declared before previous_: members are initialised in this order, and the
  // initialiser of previous_ already hands this stream's buffer to std::cerr.
  std::ostringstream captured_;
  std::streambuf* previous_;
};

struct RingRun {
  int status = -1;
  std::vector<BoxSeen> boxes;
  std::vector<Announcement> announced;
  int two_fa_dialogs = 0;
  int main_window_shows = 0;
  std::string stderr_text;
  bool user_gave_up = false;
};

class RingWithoutWindowTest : public AppTest {
 protected:
  // Given no password, it deletes any entry stored for the account, so a row about a missing
  // password cannot pick up an older one. With an empty Apple ID the keyring is left alone.
  void configure(const std::string& apple_id, const std::string& device_id,
                 const std::optional<std::string>& password = kPassword) {
    set_config_for(apple_id, device_id);
    if (!apple_id.empty()) {
      if (password) set_password(KEYRING_SERVICE, apple_id, *password);
      else delete_password(KEYRING_SERVICE, apple_id);
    }
    client->session->device_list = {make_device("phone-1", "Mein iPhone", "iPhone 13")};
  }

  // As main() runs it: the ring, with a notification service that takes the announcement or not.
  RingRun ring(bool notification_service, std::optional<std::string> two_fa_input = std::nullopt,
               std::function<void()> while_running = {}) {
    RingRun run;
    ShowCounter main_window;
    app->root->installEventFilter(&main_window);
    ScriptedUser user({}, std::chrono::seconds(30));
    user.quit_main_loop_when_giving_up();
    // Answers the code dialog alone: a given code is entered and confirmed, std::nullopt cancels
    // the dialog. For other windows it returns false, which says it did not deal with them.
    user.answer_other_modals([&](QWidget* modal) {
      auto* dialog = dynamic_cast<TwoFADialog*>(modal);
      if (!dialog) return false;
      ++run.two_fa_dialogs;
      if (two_fa_input) {
        dialog->entry->setText(QString::fromStdString(*two_fa_input));
        dialog->_ok();
      } else {
        dialog->reject();
      }
      return true;
    });
    // Queued, so it does not run here but when events are next handled, which is once the ring is
    // under way.
    if (while_running) QMetaObject::invokeMethod(app->root, while_running, Qt::QueuedConnection);
    {
      // The block limits the capture to the ring itself; the text has to be read before it ends,
      // as captured goes with it.
      CapturedStderr captured;
      run.status = ring_without_window(*app, [&](const QString& title, const QString& text) {
        // Noted before the answer is given, so a refused announcement counts too: the row without
        // a notification service expects one announcement and one box.
        run.announced.push_back({title.toStdString(), text.toStdString()});
        return notification_service;
      });
      run.stderr_text = captured.text();
    }
    run.boxes = user.boxes;
    run.user_gave_up = user.timed_out();
    run.main_window_shows = main_window.shows;
    return run;
  }
};

// One row: what is stored and how client, service and user behave, then what has to come of it.
// The expected status is 0 when the sound was played, 1 when the attempt failed and 2 when no
// device or password has been set up.
struct RingCase {
  const char* what;
  std::string apple_id;
  std::string device_id;
  std::optional<std::string> password;
  std::function<void(StateFileClient&)> script;
  bool notification_service;
  std::optional<std::string> two_fa_input;
  int status;
  std::vector<std::pair<std::string, std::string>> boxes;  // title, text
  int announcements;
  std::string stderr_line;  // "" for none
  int plays;
};

TEST_F(RingWithoutWindowTest, ExitStatusBoxesAndAnnouncement) {
  const auto with_2fa = [](StateFileClient& c) {
    c.session->needs_2fa = true;
    c.session->accepted_code = "123456";
  };
  const RingCase cases[] = {
      {"rang, announced", "w1@example.com", "phone-1", kPassword, {}, true, {}, 0, {}, 1, "", 1},
      {"rang, no notification service: the success box", "w2@example.com", "phone-1", kPassword, {}, false, {}, 0,
       {{"Signalton", kRang}}, 1, "", 1},
      {"a code needed: the dialog, then the ring", "w3@example.com", "phone-1", kPassword, with_2fa, true, "123456", 0,
       {}, 1, "", 1},
      {"code rejected", "w4@example.com", "phone-1", kPassword, with_2fa, true, "000000", 1,
       {{"Fehler", "Ungültiger 2FA-Code."}}, 0, "corvala: Signalton nicht abgespielt: Ungültiger 2FA-Code.\n", 0},
      {"code dialog cancelled", "w5@example.com", "phone-1", kPassword, with_2fa, true, std::nullopt, 1,
       {{"Fehler", "2FA-Code wurde nicht eingegeben."}}, 0,
       "corvala: Signalton nicht abgespielt: 2FA-Code wurde nicht eingegeben.\n", 0},
      {"playing fails, a two-line message", "w6@example.com", "phone-1", kPassword,
       [](StateFileClient& c) { c.session->device_list[0]->play_error = "Signalton abgelehnt.\nSpäter erneut."; },
       true, {}, 1, {{"Fehler", "Signalton abgelehnt.\nSpäter erneut."}}, 0,
       "corvala: Signalton nicht abgespielt: Signalton abgelehnt. Später erneut.\n", 0},
      {"device gone", "w7@example.com", "phone-gone", kPassword, {}, true, {}, 1,
       {{"Gerät nicht gefunden", "Das gespeicherte Gerät ist nicht mehr verfügbar."}}, 0,
       "corvala: Signalton nicht abgespielt: Das gespeicherte Gerät ist nicht mehr verfügbar.\n", 0},
      {"no device chosen", "w8@example.com", "", kPassword, {}, true, {}, 2,
       {{"Kein Gerät", "Bitte zuerst ein Gerät in den Einstellungen auswählen."}}, 0,
       "corvala: noch nicht eingerichtet: Bitte zuerst ein Gerät in den Einstellungen auswählen.\n", 0},
      {"no password stored", "w9@example.com", "phone-1", std::nullopt, {}, true, {}, 2,
       {{"Anmeldung erforderlich", "Bitte zuerst in den Einstellungen anmelden."}}, 0,
       "corvala: noch nicht eingerichtet: Bitte zuerst in den Einstellungen anmelden.\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    configure(c.apple_id, c.device_id, c.password);
    if (c.script) c.script(*client);
    write_plain_state_files(c.apple_id);  // left over from an interrupted run: sealed whatever happens

    const auto run = ring(c.notification_service, c.two_fa_input);

    EXPECT_FALSE(run.user_gave_up);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.main_window_shows, 0);
    // Fatal because the loop below indexes both lists; a mismatch ends the whole test, so later
    // rows are not run.
    ASSERT_EQ(run.boxes.size(), c.boxes.size());
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_EQ(run.boxes[i].title, c.boxes[i].first);
      EXPECT_EQ(run.boxes[i].text, c.boxes[i].second);
    }
    ASSERT_EQ(int(run.announced.size()), c.announcements);
    for (const auto& announced : run.announced) {
      EXPECT_EQ(announced.title, "Signalton");
      EXPECT_EQ(announced.text, kRang);
    }
    // The flag is read after the run: the row with the accepted code counts on it still being set,
    // and expects one dialog just like the rows where the code is rejected or the dialog
    // cancelled.
    EXPECT_EQ(run.two_fa_dialogs, client->session->needs_2fa ? 1 : 0);
    // Compared as a whole, so the message has to come out as a single line: the two-line play
    // error keeps its break in the box but has a space in its place here.
    EXPECT_EQ(run.stderr_text, c.stderr_line);
    // In the row with phone-gone the list still holds phone-1, so 0 shows that no other device is
    // rung instead.
    EXPECT_EQ(client->session->device_list[0]->plays, c.plays);
    EXPECT_FALSE(any_plain_state_file(c.apple_id));
    EXPECT_TRUE(both_sealed_copies(c.apple_id));
  }
}

// A desktop's request to end (SIGTERM, logging out) stops the loop during the ring: that is no success.
TEST_F(RingWithoutWindowTest, StoppedFromOutsideIsAFailure) {
  configure("w10@example.com", "phone-1");
  // The sign-in will now wait inside open_session(). Nothing in this test calls release(), so it
  // gets out only when the client is cancelled.
  client->hold = true;
  const auto run = ring(true, std::nullopt, [this] {
    auto* stop = new QTimer(app->root);
    QObject::connect(stop, &QTimer::timeout, app->root, [this, stop] {
      // Polls every 5 ms until the sign-in is held, so that the quit falls in the middle of a
      // request and not before it has begun.
      if (client->inside != 1) return;
      stop->stop();
      QCoreApplication::quit();
    });
    stop->start(5);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_TRUE(run.announced.empty());
  EXPECT_EQ(run.stderr_text, "corvala: Signalton nicht abgespielt: abgebrochen.\n");
  EXPECT_EQ(client->session->device_list[0]->plays, 0);
  EXPECT_FALSE(any_plain_state_file("w10@example.com"));
}

// A ring while another run works with the account's session files (a second `corvala --ring`, or
// the window): this one waits its turn, then rings.
TEST_F(RingWithoutWindowTest, TakesItsTurnAfterAnotherRunOfTheAccount) {
  configure("w11@example.com", "phone-1");
  auto other_run = std::make_unique<SessionFilesLock>(SessionFilesLock::try_take("w11@example.com"));
  ASSERT_TRUE(other_run->holds("w11@example.com"));
  write_plain_state_files("w11@example.com");
  bool waited = false;
  const auto run = ring(true, std::nullopt, [&] {
    QTimer::singleShot(300, app->root, [&] {
      // By now 300 ms have passed with the lock taken; a ring that had gone ahead would have
      // raised opens above 0. The flag also stays false if this never runs.
      waited = client->opens == 0;
      // Sealed before the lock is let go, as the waiting ring may start on the files the moment it
      // is free.
      _encrypt_session_files("w11@example.com");
      other_run.reset();
    });
  });
  EXPECT_TRUE(waited) << "the ring did not wait for the other run";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.announced.size(), 1u);
  EXPECT_EQ(client->opens, 1);
  EXPECT_FALSE(any_plain_state_file("w11@example.com"));
}

}  // namespace
}  // namespace corvala::testing
