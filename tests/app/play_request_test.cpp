/*
 * Follows a press of the play button from the click to its message box: a worker signs in through
 * the scripted client, may ask for a two-factor code on the UI thread, lists the devices and rings
 * the chosen one. The tests check the box, the number of sign-ins, the session App keeps for the
 * next press, and whether the account's state files end up sealed, also when the program quits in
 * between. Account, devices and client behaviour are set before run_scenario() starts the main
 * loop; timers and modal handlers then step into a running request. App's config and session are
 * shared with the workers and touched under app->lock while these may run.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
// posix_spawnp() wants an environment, and POSIX leaves the declaration of environ to the program.
extern char** environ;
#endif

#include <QPushButton>

#include "dialogs/two_fa_dialog.h"
#include "storage/credential_store.h"
#include "storage/session_lock.h"
#include "storage/session_vault.h"
#include "tests/app/app_fixture.h"
#include "tests/app/scenario.h"

#include <QLineEdit>

namespace corvala::testing {
namespace {

constexpr const char* kPassword = "test-passwort";  // a dummy, fine to show

// What App holds after the request: the same pointer as before the press, nothing, or the client's
// session ready for the next press. Rows with program_ended are not checked, because shutdown
// drops the session.
enum class ApiAfter { unchanged, none, kept, program_ended };

// One row of the Outcomes table, filled by position, so a new field belongs at the end with a
// default or all rows shift.
struct OutcomeCase {
  const char* what;
  std::string apple_id;    // empty: no apple_id key
  std::string device_id;   // empty: no device chosen
  // nullopt stores nothing in the keyring, while "" stores an empty password; both must lead to
  // the same request to sign in.
  std::optional<std::string> stored_password;
  bool cached_session = false;  // App already holds a session
  std::function<void(StateFileClient&)> script = {};
  std::optional<std::string> two_fa_input = {};  // typed and accepted; none: "Abbrechen"
  QMessageBox::Icon icon;
  std::string title;
  std::string text;
  ApiAfter api_after;
  // Set for a successful ring, whose box ends the main loop. The same flag tells whether the phone
  // must have played once or not at all.
  bool ends_program = false;
  // Sign-ins asked of the client: 0 when the request is refused early or uses the cached session,
  // 2 when the first way is turned down and a second follows.
  int sign_ins = 0;
  std::vector<SignIn> modes = {};  // how the sign-ins were asked for, in order (empty: not checked)
};

// Answers the two-factor dialog with input, or cancels it; counts the dialogs.
ModalHandler two_fa_answer(App& app, std::optional<std::string> input, int& dialogs) {
  // app and dialogs are held by reference and have to outlive the handler, while input is copied.
  // Returning false passes a modal that is not the two-factor dialog on to the usual answer, so
  // message boxes are still recorded.
  return [&app, input, &dialogs](QWidget* modal) {
    auto* dialog = dynamic_cast<TwoFADialog*>(modal);
    if (!dialog) return false;
    ++dialogs;
    EXPECT_EQ(dialog->parentWidget(), app.root);
    if (input) {
      dialog->entry->setText(QString::fromStdString(*input));
      dialog->_ok();
    } else {
      dialog->reject();
    }
    return true;
  };
}

class PlayRequestTest : public AppTest {
 protected:
  // Both devices belong to the session the client hands out, so a request finds "phone-1" and
  // "mac-1" unless a test configures another id.
  void SetUp() override {
    AppTest::SetUp();
    client->session->device_list = {make_device("phone-1", "Mein iPhone", "iPhone 13"),
                                   make_device("mac-1", "Büro", "MacBook Air")};
  }

  // An empty device_id stands for no device chosen. Without an Apple ID there is no account to
  // store a password under, so the keyring is left alone, as it is for nullopt.
  void configure(const std::string& apple_id, const std::string& device_id,
                 const std::optional<std::string>& password = kPassword) {
    set_config_for(apple_id, device_id);
    if (!apple_id.empty() && password) set_password(KEYRING_SERVICE, apple_id, *password);
  }

  // Workers replace the session, so the pointer is read under App's lock. The caller gets a
  // shared_ptr of its own, which stays valid after the lock is released.
  std::shared_ptr<ICloudSession> cached() {
    std::lock_guard guard(app->lock);
    return app->api;
  }

  // Runs fn once, as soon as a request waits inside the client.
  void when_inside_the_client(QTimer& timer, std::function<void()> fn) {
    // Polls every 5 ms on the UI thread. The timer is stopped before fn runs, as fn may open a
    // window with an event loop of its own, in which another tick would call it again. The timer
    // belongs to the test and must outlive the scenario.
    QObject::connect(&timer, &QTimer::timeout, [this, &timer, fn] {
      if (client->inside != 1) return;
      timer.stop();
      fn();
    });
    timer.start(5);
  }

  // boxes_after counts from the start of the scenario, so a second press in the same run is
  // press(2) and not press(1).
  Step press(int boxes_after) {
    return {[this] { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }, boxes_after};
  }
};

TEST_F(PlayRequestTest, Outcomes) {
  const std::string none_entered = "2FA-Code wurde nicht eingegeben.";
  const auto with_2fa = [](StateFileClient& c) {
    c.session->needs_2fa = true;
    c.session->accepted_code = "123456";
  };
  // The rows follow a request from early to late ends. The first four are refused before the
  // client is asked and leave the cached session alone. Errors from sign-in, code, listing or
  // playing drop the session, a device missing from the list keeps it, and a successful ring ends
  // the program.
  const OutcomeCase cases[] = {
      {"no device chosen", "r1@example.com", "", kPassword, true, {}, {}, QMessageBox::Information,
       "Kein Gerät", "Bitte zuerst ein Gerät in den Einstellungen auswählen.", ApiAfter::unchanged},
      {"no Apple ID", "", "phone-1", kPassword, true, {}, {}, QMessageBox::Information, "Anmeldung erforderlich",
       "Bitte zuerst in den Einstellungen anmelden.", ApiAfter::unchanged},
      {"no stored password", "r3-ohne-passwort@example.com", "phone-1", std::nullopt, true, {}, {},
       QMessageBox::Information, "Anmeldung erforderlich", "Bitte zuerst in den Einstellungen anmelden.",
       ApiAfter::unchanged},
      {"empty stored password", "r4@example.com", "phone-1", "", true, {}, {}, QMessageBox::Information,
       "Anmeldung erforderlich", "Bitte zuerst in den Einstellungen anmelden.", ApiAfter::unchanged},
      {"two-factor dialog cancelled", "r5@example.com", "phone-1", kPassword, false, with_2fa, std::nullopt,
       QMessageBox::Critical, "Fehler", none_entered, ApiAfter::none, false, 1},
      {"two-factor code left empty", "r6@example.com", "phone-1", kPassword, false, with_2fa, "",
       QMessageBox::Critical, "Fehler", none_entered, ApiAfter::none, false, 1},
      {"two-factor code of spaces", "r7@example.com", "phone-1", kPassword, false, with_2fa, "   ",
       QMessageBox::Critical, "Fehler", none_entered, ApiAfter::none, false, 1},
      {"two-factor code rejected", "r8@example.com", "phone-1", kPassword, false, with_2fa, "000000",
       QMessageBox::Critical, "Fehler", "Ungültiger 2FA-Code.", ApiAfter::none, false, 1},
      {"sign-in fails", "r9@example.com", "phone-1", kPassword, false,
       [](StateFileClient& c) { c.open_error = "Apple ID oder Passwort ist falsch."; }, {}, QMessageBox::Critical,
       "Fehler", "Apple ID oder Passwort ist falsch.", ApiAfter::none, false, 1},
      {"listing fails", "r10@example.com", "phone-1", kPassword, true,
       [](StateFileClient& c) { c.session->list_error = "Find My antwortet nicht."; }, {}, QMessageBox::Critical,
       "Fehler", "Find My antwortet nicht.", ApiAfter::none},
      {"playing fails", "r11@example.com", "phone-1", kPassword, false,
       [](StateFileClient& c) { c.session->device_list[0]->play_error = "Signalton abgelehnt."; }, {},
       QMessageBox::Critical, "Fehler", "Signalton abgelehnt.", ApiAfter::none, false, 1},
      {"device not in the list", "r12@example.com", "phone-2", kPassword, false, {}, {}, QMessageBox::Critical,
       "Gerät nicht gefunden", "Das gespeicherte Gerät ist nicht mehr verfügbar.", ApiAfter::kept, false, 1},
      {"sound requested", "r13@example.com", "phone-1", kPassword, false, {}, {}, QMessageBox::Information,
       "Signalton", "✅ Signalton wird auf «Mein iPhone» abgespielt.", ApiAfter::program_ended, true, 1},
      {"sound requested after two-factor", "r14@example.com", "phone-1", kPassword, false, with_2fa, "123456",
       QMessageBox::Information, "Signalton", "✅ Signalton wird auf «Mein iPhone» abgespielt.",
       ApiAfter::program_ended, true, 1},
      {"sound requested: the password alone first", "r15@example.com", "phone-1", kPassword, false, {}, {},
       QMessageBox::Information, "Signalton", "✅ Signalton wird auf «Mein iPhone» abgespielt.",
       ApiAfter::program_ended, true, 1, {SignIn::ring_without_code}},
      {"password alone refused: the normal way with a code", "r16@example.com", "phone-1", kPassword, false,
       [&](StateFileClient& c) {
         // The sign-in with the password alone is refused and the normal one asks for the code, so
         // this row expects two sign-ins but one dialog.
         with_2fa(c);
         c.password_only_closed = true;
       },
       "123456", QMessageBox::Information, "Signalton", "✅ Signalton wird auf «Mein iPhone» abgespielt.",
       ApiAfter::program_ended, true, 2, {SignIn::ring_without_code, SignIn::reuse_saved}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts with a fresh App and counters at zero, so the devices from SetUp() have to
    // be given again.
    restart();
    client->session->device_list = {make_device("phone-1", "Mein iPhone", "iPhone 13"),
                                    make_device("mac-1", "Büro", "MacBook Air")};
    configure(c.apple_id, c.device_id, c.stored_password);
    // Runs after the devices are in place, because the row where playing fails changes the first
    // of them.
    if (c.script) c.script(*client);
    std::shared_ptr<ICloudSession> before;
    if (c.cached_session) {
      std::lock_guard guard(app->lock);
      // before stays null in rows without a cached session; otherwise it is what "unchanged" is
      // compared with after the press.
      app->api = before = client->session;
    }
    // Left over from an interrupted run: must be sealed whatever the request does.
    if (!c.apple_id.empty()) write_plain_state_files(c.apple_id);

    int two_fa_dialogs = 0;
    ScriptedUser user;
    user.answer_other_modals(two_fa_answer(*app, c.two_fa_input, two_fa_dialogs));
    // One press, and one box to wait for. The box is due in all rows, whether the request is
    // refused, fails or rings.
    const auto result = run_scenario(*app, user, {press(1)});

    EXPECT_FALSE(result.timed_out);
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].icon, c.icon);
    EXPECT_EQ(user.boxes[0].title, c.title);
    EXPECT_EQ(user.boxes[0].text, c.text);
    EXPECT_EQ(user.boxes[0].parent, app->root);
    // A session that wants a code brings exactly one dialog, whatever is typed; a rejected code is
    // not asked for again.
    EXPECT_EQ(two_fa_dialogs, client->session->needs_2fa ? 1 : 0);
    EXPECT_EQ(result.ended_by_program, c.ends_program);
    EXPECT_EQ(client->opens, c.sign_ins);
    // A ring that the device refuses does not count as played, so the row with play_error expects
    // 0 here.
    EXPECT_EQ(client->session->device_list[0]->plays, c.ends_program ? 1 : 0);
    if (c.sign_ins) {
      // The worker filled these fields, so they are read under the client's own mutex.
      std::lock_guard guard(client->mutex);
      EXPECT_EQ(client->last_apple_id, c.apple_id);
      EXPECT_TRUE(client->last_password == kPassword);
      EXPECT_EQ(client->last_state_dir, SESSION_DIR.string());
      if (!c.modes.empty()) {
        EXPECT_EQ(client->modes, c.modes);
      }
    }
    // The state after the request, before shutdown dropped the session.
    switch (c.api_after) {
      // With a cached session this means that the refusal neither dropped nor replaced it.
      case ApiAfter::unchanged: EXPECT_EQ(result.api_after_last_step, before); break;
      case ApiAfter::none: EXPECT_EQ(result.api_after_last_step, nullptr); break;
      case ApiAfter::kept: EXPECT_EQ(result.api_after_last_step, client->session); break;
      case ApiAfter::program_ended: break;
    }
    if (!c.apple_id.empty()) {
      // Both halves matter: without the second check, plain files that were deleted instead of
      // sealed would pass.
      EXPECT_FALSE(any_plain_state_file(c.apple_id));
      EXPECT_TRUE(both_sealed_copies(c.apple_id));
    }
  }
}

TEST_F(PlayRequestTest, SecondPressAfterDeviceNotFoundReusesTheSession) {
  // "phone-gone" is not among the client's devices. The press therefore ends in the box that keeps
  // the session and lets the program run on, which leaves room for a second press.
  configure("reuse@example.com", "phone-gone");
  ScriptedUser user;
  user.answer_other_modals();
  const auto result = run_scenario(*app, user, {press(1), press(2)});
  EXPECT_FALSE(result.timed_out);
  ASSERT_EQ(user.boxes.size(), 2u);
  EXPECT_EQ(user.boxes[1].title, "Gerät nicht gefunden");
  EXPECT_EQ(client->opens, 1);
  // Each press fetches the list anew, and takes one more look for the missing device.
  EXPECT_EQ(client->session->list_calls, 4);
}

// Another run signed in and sealed newer files after the first press: the session kept from that
// press is older than the files, so the next press drops it and starts from them instead of writing
// its older state over theirs.
TEST_F(PlayRequestTest, SessionKeptFromAPressIsDroppedOnceAnotherRunSealedSince) {
  configure("newer@example.com", "phone-gone");
  ScriptedUser user;
  user.answer_other_modals();
  const auto result = run_scenario(*app, user,
                                   {press(1), {[&] {
                                                 {
                                                   // The inner block ends the other run before the
                                                   // click. Its files then count as newer than the
                                                   // session kept from the first press, and the new
                                                   // press does not have to wait for it.
                                                   SessionDoor other_run("newer@example.com");
                                                   ASSERT_TRUE(other_run.open());
                                                   write_plain_state_files("newer@example.com");
                                                 }
                                                 QTest::mouseClick(app->btn_sound, Qt::LeftButton);
                                               },
                                               2}});
  EXPECT_FALSE(result.timed_out);
  ASSERT_EQ(user.boxes.size(), 2u);
  EXPECT_EQ(user.boxes[1].title, "Gerät nicht gefunden");
  // The test before this one makes the same two presses with a single sign-in; the second one here
  // comes from the dropped session.
  EXPECT_EQ(client->opens, 2);
  EXPECT_FALSE(any_plain_state_file("newer@example.com"));
}

TEST_F(PlayRequestTest, NextPressAfterAnErrorSignsInAgain) {
  configure("again@example.com", "phone-1");
  // The pointer is shared with the client's list, so clearing the error later changes the very
  // device that the second press finds.
  auto phone = client->session->device_list[0];
  phone->play_error = "Signalton abgelehnt.";
  ScriptedUser user;
  user.answer_other_modals();
  const auto result = run_scenario(*app, user,
                                   {press(1), {[&] {
                                                 // Cleared between the presses, so the second request
                                                 // can succeed while the first has already failed.
                                                 phone->play_error.clear();
                                                 QTest::mouseClick(app->btn_sound, Qt::LeftButton);
                                               },
                                               2}});
  EXPECT_FALSE(result.timed_out);
  ASSERT_EQ(user.boxes.size(), 2u);
  EXPECT_EQ(user.boxes[0].title, "Fehler");
  EXPECT_EQ(user.boxes[1].title, "Signalton");
  // The error dropped the first session, so the second press had to sign in again.
  EXPECT_EQ(client->opens, 2);
  EXPECT_TRUE(result.ended_by_program);
}

TEST_F(PlayRequestTest, TwoQuickReturnsStartTwoRequests) {
  configure("twice@example.com", "phone-gone");
  ScriptedUser user;
  user.answer_other_modals();
  // Both keys belong to one step that waits for two boxes. As two steps, the second key would come
  // after the first request had ended, and the requests would not overlap.
  const auto result = run_scenario(*app, user, {{[&] {
                                                     ASSERT_TRUE(QTest::qWaitForWindowActive(app->root));
                                                     QTest::keyClick(app->btn_sound, Qt::Key_Return);
                                                     QTest::keyClick(app->btn_sound, Qt::Key_Return);
                                                   },
                                                   2}});
  EXPECT_FALSE(result.timed_out);
  ASSERT_EQ(user.boxes.size(), 2u);
  // A swallowed second Return would give 2 here, one request's share.
  EXPECT_EQ(client->session->list_calls, 4);  // each request: the list and one more look
  EXPECT_FALSE(any_plain_state_file("twice@example.com"));
}

TEST_F(PlayRequestTest, TwoFactorCodeLosesSurroundingSpacesOnly) {
  configure("code@example.com", "phone-1");
  client->session->needs_2fa = true;
  // The space inside the code is part of what the session accepts, so removing all spaces would
  // make the code fail.
  client->session->accepted_code = "123 456";
  int dialogs = 0;
  ScriptedUser user;
  user.answer_other_modals(two_fa_answer(*app, "  123 456 \t", dialogs));
  const auto result = run_scenario(*app, user, {press(1)});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(dialogs, 1);
  std::lock_guard guard(client->session->mutex);
  // "  123 456 \t" has to arrive as "123 456", and a single time.
  EXPECT_EQ(client->session->codes_seen, std::vector<std::string>{"123 456"});
  EXPECT_EQ(client->session->trust_calls, 1);
  EXPECT_TRUE(result.ended_by_program);
}

// Plain files made for the account a request signed in with are sealed even when the settings
// switched to another account meanwhile; the newly configured one is sealed as well, and the old
// account's session is not kept.
TEST_F(PlayRequestTest, SealsOldAndNewAccountWhenTheAppleIdChangesDuringARequest) {
  configure("old@example.com", "phone-gone");
  // hold keeps the sign-in waiting inside the client until release(), so the change of account
  // surely falls in the middle of the request.
  client->hold = true;
  ScriptedUser user;
  user.answer_other_modals();
  bool switched = false, sealed_by_worker = false;
  QTimer watcher;
  when_inside_the_client(watcher, [&] {
    switched = true;
    {
      // The worker reads the config too, so the change is made under App's lock.
      std::lock_guard guard(app->lock);
      app->config["apple_id"] = "new@example.com";
    }
    // The new account needs plain files of its own, or its sealing could not be seen. They are
    // written before release(), while the worker still waits.
    write_plain_state_files("new@example.com");
    client->release();
  });
  // The second step presses nothing. It runs once the first request has settled but before
  // shutdown, so the sealing it sees is the worker's work and not that of the shutdown, which
  // would hide a worker that forgot it.
  const auto result = run_scenario(
      *app, user,
      {press(1), {[&] { sealed_by_worker = !any_plain_state_file("old@example.com") && !any_plain_state_file("new@example.com"); }, 1}});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(switched);
  EXPECT_TRUE(sealed_by_worker);
  // The session of the old account served that request only; it is not cached for the next press.
  EXPECT_EQ(cached(), nullptr);
}

TEST_F(PlayRequestTest, MainWindowKeepsWorkingWhileARequestIsHeld) {
  configure("held@example.com", "phone-1");
  client->hold = true;
  bool about_opened_while_held = false;
  ScriptedUser user;
  user.answer_other_modals([&](QWidget* modal) {
    if (modal->windowTitle() != QStringLiteral("Über Corvala")) return false;
    // Noted before release(), while the request is still inside the client. A UI thread blocked by
    // the request would not get as far as this handler.
    about_opened_while_held = client->inside == 1;
    modal->close();
    // The request can go on only from here, so its success box comes after the About window has
    // been opened and closed.
    client->release();
    return true;
  });
  QTimer clicker;
  when_inside_the_client(clicker, [&] {
    QTest::mouseClick(app->root->findChild<QWidget*>(QStringLiteral("info_icon")), Qt::LeftButton);
  });
  const auto result = run_scenario(*app, user, {press(1)});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(about_opened_while_held);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].title, "Signalton");
}

// Quitting while the request waits inside the client: the call is cancelled, the worker seals,
// and nothing of the request shows any more.
TEST_F(PlayRequestTest, QuitDuringASignInLeavesNoPlainFile) {
  configure("quit@example.com", "phone-1");
  client->hold = true;
  ScriptedUser user;
  user.answer_other_modals();
  QTimer quitter;
  when_inside_the_client(quitter, [&] {
    QTest::mouseClick(app->root->findChildren<QPushButton*>().at(2), Qt::LeftButton);  // Beenden
  });
  // 99 boxes are never reached, so the scenario does not stop the main loop by itself; the click
  // on Beenden has to do it, or the run times out.
  const auto result = run_scenario(*app, user, {{[&] { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }, 99}});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(client->cancelled);
  EXPECT_TRUE(app->workers_finished());
  EXPECT_TRUE(user.boxes.empty());
  EXPECT_FALSE(any_plain_state_file("quit@example.com"));
  // The test writes no state files itself, so these copies come from the interrupted request.
  EXPECT_TRUE(both_sealed_copies("quit@example.com"));
}

TEST_F(PlayRequestTest, QuitWhileTheTwoFactorDialogIsOpen) {
  configure("quit2fa@example.com", "phone-1");
  client->session->needs_2fa = true;
  ScriptedUser user;
  user.answer_other_modals([](QWidget* modal) {
    if (!dynamic_cast<TwoFADialog*>(modal)) return false;
    // Returning true afterwards leaves the dialog unanswered. The worker that waits for its code
    // must be set free by the shutdown and not by an answer.
    QCoreApplication::quit();  // the loop stops with the dialog still open
    return true;
  });
  const auto result = run_scenario(*app, user, {{[&] { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }, 99}});
  EXPECT_FALSE(result.timed_out);
  // A worker still waiting for the dialog would show up here.
  EXPECT_TRUE(app->workers_finished());
  EXPECT_TRUE(user.boxes.empty());
  EXPECT_FALSE(any_plain_state_file("quit2fa@example.com"));
}

// A call that ignores the cancel must not hold the program: shutdown waits a bounded moment,
// seals on the worker's behalf and returns; the App waits for the worker only when destroyed.
TEST_F(PlayRequestTest, StuckRequestDoesNotHoldShutdown) {
  configure("stuck@example.com", "phone-1");
  client->hold = true;
  // The client's call now stays inside after a cancel, until release() is called.
  client->honour_cancel = false;
  ScriptedUser user;
  user.answer_other_modals();
  QTimer quitter;
  when_inside_the_client(quitter, [] { QCoreApplication::quit(); });
  const auto result = run_scenario(*app, user, {{[&] { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }, 99}});
  EXPECT_FALSE(result.timed_out);
  // The call is still inside although run_scenario() has returned, which shows that shutdown went
  // on without it.
  EXPECT_EQ(client->inside, 1);
  EXPECT_FALSE(app->workers_finished());
  EXPECT_FALSE(any_plain_state_file("stuck@example.com"));
  // Has to come before the reset below, which joins the worker and would otherwise wait for a call
  // that does not end.
  client->release();
  app.reset();  // joins the worker
  // Checked a second time because the released worker runs on after shutdown has sealed; whatever
  // it still writes must not stay plain.
  EXPECT_FALSE(any_plain_state_file("stuck@example.com"));
  EXPECT_TRUE(user.boxes.empty());
}

// Another run of the program works with this account's session files and holds their lock: the
// press waits on its worker, the window stays usable meanwhile, and the ring goes on once the other
// run has sealed its files and let go.
TEST_F(PlayRequestTest, WaitsForAnotherRunOfTheAccount) {
  configure("zwei@example.com", "phone-1");
  // Held through a pointer so that the handler below can let the lock go in the middle of the
  // scenario.
  auto other_run = std::make_unique<SessionFilesLock>(SessionFilesLock::try_take("zwei@example.com"));
  ASSERT_TRUE(other_run->holds("zwei@example.com"));
  write_plain_state_files("zwei@example.com");
  bool about_opened_while_waiting = false;
  ScriptedUser user;
  user.answer_other_modals([&](QWidget* modal) {
    if (modal->windowTitle() != QStringLiteral("Über Corvala")) return false;
    // No sign-in and plain files still there: the request has neither gone past the lock nor
    // touched the files of the run that holds it.
    about_opened_while_waiting = client->opens == 0 && any_plain_state_file("zwei@example.com");
    modal->close();
    // Sealed first and let go second, as a real run does it. The other way round, the worker could
    // start while the files are still plain.
    _encrypt_session_files("zwei@example.com");
    other_run.reset();
    return true;
  });
  // when_inside_the_client() is no help here, because the request waits before it gets to the
  // client. A single shot 300 ms after the press gives the worker time to reach the lock.
  QTimer clicker;
  clicker.setSingleShot(true);
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    QTest::mouseClick(app->root->findChild<QWidget*>(QStringLiteral("info_icon")), Qt::LeftButton);
  });
  const auto result = run_scenario(*app, user, {{[&] {
                                                   QTest::mouseClick(app->btn_sound, Qt::LeftButton);
                                                   clicker.start(300);
                                                 },
                                                 1}});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(about_opened_while_waiting);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].title, "Signalton");
  EXPECT_EQ(client->opens, 1);
}

#ifndef _WIN32
// Another run of the program, for real: a process of its own that holds the account's lock file
// until it is ended.
class OtherRun {
 public:
  // The shell opens the lock file as descriptor 9 and locks it with flock, then exec turns the
  // same process into sleep. Descriptor and lock live on in it, and pid_ stays the process to end.
  // The path is passed as $1, so the shell does not interpret its characters.
  explicit OtherRun(const std::string& apple_id) {
    const std::string lock_file = session_lock_path(apple_id).string();
    // The redirection creates the lock file but not its directory, so that has to exist first.
    std::filesystem::create_directories(session_lock_path(apple_id).parent_path());
    const char* argv[] = {"sh", "-c", "exec 9>>\"$1\" && flock 9 && exec sleep 60", "sh", lock_file.c_str(), nullptr};
    if (posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // Tries the lock until it can no longer be had, which means the child holds it; 1000 rounds of
    // 10 ms limit the wait to about 10 s. The lock taken in a round is gone before the sleep, so
    // the child can get in. A failed spawn skips the loop.
    for (int i = 0; i < 1000 && pid_ > 0 && SessionFilesLock::try_take(apple_id).holds(apple_id); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Killing the process closes its descriptor, and with that the lock is free. waitpid() then
  // collects it, so no zombie is left behind. A pid_ of -1 must not get this far: kill() would
  // take it as a signal to all processes it may reach.
  ~OtherRun() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would end the same pid a second time, when it may already belong to another process.
  OtherRun(const OtherRun&) = delete;
  OtherRun& operator=(const OtherRun&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Quitting while the press waits for another run: the worker gives up at once, and the files that
// run works with are left to it, in plain text, for it to seal.
TEST_F(PlayRequestTest, QuitWhileWaitingForAnotherRunLeavesItsFilesAlone) {
  configure("drei@example.com", "phone-1");
  const OtherRun other_run("drei@example.com");
  ASSERT_TRUE(other_run.started());
  // Makes sure the lock is really taken; a free one would let the press go through, and the test
  // would no longer be about waiting.
  ASSERT_FALSE(SessionFilesLock::try_take("drei@example.com").holds("drei@example.com"));
  write_plain_state_files("drei@example.com");
  ScriptedUser user;
  user.answer_other_modals();
  QTimer quitter;
  quitter.setSingleShot(true);
  QObject::connect(&quitter, &QTimer::timeout, [] { QCoreApplication::quit(); });
  const auto result = run_scenario(*app, user, {{[&] {
                                                   QTest::mouseClick(app->btn_sound, Qt::LeftButton);
                                                   // By then the worker should be waiting for the lock.
                                                   // The quit has to come from this timer, because no
                                                   // box will appear and the step's 99 is out of reach.
                                                   quitter.start(300);
                                                 },
                                                 99}});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(app->workers_finished()) << "the worker went on waiting after the quit";
  EXPECT_TRUE(user.boxes.empty());
  EXPECT_EQ(client->opens, 0);
  // The reverse of the other quit tests: while another run holds the lock, neither the worker nor
  // the shutdown may seal its files.
  EXPECT_TRUE(any_plain_state_file("drei@example.com"));
  EXPECT_FALSE(both_sealed_copies("drei@example.com"));
}
#endif

}  // namespace
}  // namespace corvala::testing
