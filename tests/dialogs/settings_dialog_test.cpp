/*
 * Drives the settings dialog through its own widgets and checks what reaches the shared `config`,
 * the file at CONFIG_PATH, the keyring and the account's session files. A test arranges the
 * scripted client and its session, queues steps on `script`, and only then calls open(), which
 * blocks while the steps act on the modal dialog. Checks inside a step see the live widgets;
 * checks after open() see what was left behind. script.done() shows that no queued step was left
 * over, without which the checks inside a step could be skipped unnoticed. Sign-in failures,
 * missing input, preselection and cancelling run as parameterised suites, one named case per row.
 */
#include "dialogs/settings_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QStyleOption>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/trust_end_text.h"
#include "dialogs/two_fa_dialog.h"
#include "storage/credential_store.h"
#include "storage/file_io.h"
#include "storage/session_lock.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "tests/dialogs/settings_fixture.h"

namespace corvala {
namespace {

using testing::BoxSeen;
using testing::find_button;
using testing::kLoginButton;
using testing::make_device;

// An earlier choice of account and device. Tests start from it to show which keys a save or a
// cancel leaves alone.
const Config kChosenDevice = {{"apple_id", "alt@example.com"},
                              {"device_id", "dev-old"},
                              {"device_name", "Altes iPhone"},
                              {"device_model", "iPhone 8"}};

// True as soon as one unsealed session file exists. The sealed copies have ".enc" appended to the
// path and do not count here.
bool plain_session_files_exist(const std::string& apple_id) {
  for (const auto& path : _session_file_paths(apple_id))
    if (std::filesystem::exists(path)) return true;
  return false;
}

// The helpers fill the scripted session's device list, which the dialog shows after a sign-in.
// They have to run before the login button is clicked, not necessarily before the dialog opens.
class SettingsDialogTest : public testing::SettingsDialogFixture {
 protected:
  void set_devices(std::vector<std::shared_ptr<testing::ScriptedDevice>> devices) {
    client.session->device_list = std::move(devices);
  }
  void two_iphones() {
    set_devices({make_device("id-1", "Anna", "iPhone 13"), make_device("id-2", "Ben", "iPhone 15")});
  }
};

TEST_F(SettingsDialogTest, OpensWithStoredAccountAndAnEmptyDisabledDeviceList) {
  // Stored under the same Apple ID as in `config`, because the dialog finds the password by that
  // ID when it opens.
  set_password(KEYRING_SERVICE, "anna@example.com", "gespeichert");
  config = {{"apple_id", "anna@example.com"}};
  script.on<SettingsDialog>([&](SettingsDialog* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Einstellungen"));
    EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
    // Equal minimum and maximum sizes are how Qt expresses a fixed size.
    EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "the dialog must not be resizable";
    EXPECT_EQ(d->apple_id_var->text(), QStringLiteral("anna@example.com"));
    EXPECT_EQ(d->pw_entry->text(), QStringLiteral("gespeichert"));
    EXPECT_EQ(d->pw_entry->echoMode(), QLineEdit::Password);
    QStyleOptionFrame option;
    option.initFrom(d->pw_entry);
    // echoMode only says that the text is masked; the character drawn comes from the style. 0x2022
    // is the bullet "•". The option is initialised from the field, so the style answers for this
    // widget.
    EXPECT_EQ(d->pw_entry->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, d->pw_entry), 0x2022);
    EXPECT_FALSE(d->device_combo->isEnabled());
    EXPECT_EQ(d->device_combo->count(), 0);
    EXPECT_TRUE(d->status_var->text().isEmpty());
    d->close();
  });
  open();
  EXPECT_TRUE(script.done());
}

// When Apple asks for a code again: one line below the fixed controls, there only while the date is
// known. Without it the dialog keeps its size; with it only the height grows and no fixed control moves.
TEST_F(SettingsDialogTest, TrustEndLineBelowTheFixedControlsOnlyWhileKnown) {
  // One dialog signs in twice: first with a session that has no trust end, then with one 20 days
  // ahead. Both states are therefore measured on the same window and can be compared exactly.
  two_iphones();
  const auto end = std::chrono::system_clock::now() + std::chrono::hours(20 * 24);
  script.on<SettingsDialog>([&](SettingsDialog* d) {
    // Collects the rectangles of the seven controls that must not move, always in the same order,
    // so two snapshots compare with a plain ==.
    auto fixed_geometry = [d] {
      std::vector<QRect> rects;
      for (QWidget* w : std::initializer_list<QWidget*>{d->apple_id_var, d->pw_entry, d->device_combo, d->status_var,
                                                       find_button(d, kLoginButton), find_button(d, "Speichern"),
                                                       find_button(d, "Abbrechen")})
        rects.push_back(w->geometry());
      return rects;
    };
    // Lets the layout settle first; otherwise at_open could hold a size the dialog still changes
    // by itself.
    QApplication::processEvents();
    const QSize at_open = d->size();
    EXPECT_FALSE(d->trust_var->isVisible());

    fill(d, "anna@example.com", "pw");
    find_button(d, kLoginButton)->click();
    QApplication::processEvents();
    EXPECT_FALSE(d->trust_var->isVisible()) << "a session that knows no date shows none";
    EXPECT_EQ(d->size(), at_open);
    const std::vector<QRect> fixed = fixed_geometry();

    // Set only now, between the two sign-ins, so the second one is the first to find a date.
    client.session->trust_end = end;
    find_button(d, kLoginButton)->click();
    QApplication::processEvents();
    EXPECT_TRUE(d->trust_var->isVisible());
    EXPECT_EQ(d->trust_var->text(), trust_end_sentence(end));
    EXPECT_EQ(d->width(), at_open.width());
    EXPECT_GT(d->height(), at_open.height());
    EXPECT_EQ(fixed_geometry(), fixed);
    // The dialog has grown by now, so both limits must have followed to the new height; limits
    // left at the old one would not allow it.
    EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "the dialog must stay not resizable";
    d->reject();
  });
  open();
  EXPECT_TRUE(script.done());
}

// "32 characters" as for the other fields: 32 digits of the combo box's font plus the style's frame
// and arrow; not Qt's own rule of "X" widths plus an icon, which comes out about 30 px wider.
TEST_F(SettingsDialogTest, DeviceListIs32CharactersWide) {
  script.on<SettingsDialog>([](SettingsDialog* d) {
    QComboBox* combo = d->device_combo;
    // Rebuilds the option the style needs to size a combo box. The frame flag and icon size matter
    // because sizeFromContents works from the option, not from the widget's own size hint.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.frame = true;
    option.iconSize = combo->iconSize();
    const QFontMetrics metrics(combo->font());
    // Only the contents: with a digit 8 px wide this is 32 * 8 = 256 px. The style then adds the
    // frame and arrow to give the expected width.
    const QSize digits(32 * metrics.horizontalAdvance(QLatin1Char('0')), metrics.height());
    const int expected = combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, digits, combo).width();
    EXPECT_EQ(combo->width(), expected);
    // It stays so when the list fills with a name longer than 32 characters.
    combo->addItem(QString(60, QLatin1Char('W')));
    // After a sign-in the list is enabled and filled, so the width is checked in that state too.
    combo->setEnabled(true);
    QApplication::processEvents();  // the layout settles
    EXPECT_EQ(combo->width(), expected);
    d->reject();
  });
  open();
  EXPECT_TRUE(script.done());
}

TEST_F(SettingsDialogTest, SavingWithoutSignInTrimsTheIdKeepsPasswordSpacesAndTheDevice) {
  config = kChosenDevice;
  // A key the dialog knows nothing about; it must survive the save in memory and in the file.
  config["eigener_schluessel"] = "bleibt";
  script.on<SettingsDialog>([](SettingsDialog* d) {
    fill(d, "  neu@example.com \t", "  geheim mit Leerzeichen  ");
    find_button(d, "Speichern")->click();
  });
  open();
  EXPECT_TRUE(script.done());

  // Without a sign-in there is no device to choose, so only apple_id may differ from the start.
  // The device keys still hold the earlier choice.
  Config expected = kChosenDevice;
  expected["eigener_schluessel"] = "bleibt";
  expected["apple_id"] = "neu@example.com";
  EXPECT_EQ(config, expected);
  EXPECT_EQ(load_config(), expected);
  EXPECT_EQ(get_password(KEYRING_SERVICE, "neu@example.com"), "  geheim mit Leerzeichen  ");
}

TEST_F(SettingsDialogTest, SignInThatFindsNoDeviceLeavesTheDeviceKeys) {
  // No devices are given to the session, so the sign-in succeeds with an empty list. The combo box
  // is then enabled but has nothing selected, and saving must not overwrite the old device keys
  // with blanks.
  config = kChosenDevice;
  script.on<SettingsDialog>([](SettingsDialog* d) {
    fill(d, " leer@example.com ", " pw ");
    find_button(d, kLoginButton)->click();
    EXPECT_EQ(d->status_var->text(), QStringLiteral("0 iOS-Gerät(e) gefunden."));
    EXPECT_TRUE(d->device_combo->isEnabled());
    EXPECT_FALSE(d->device_combo->isEditable());
    EXPECT_EQ(d->device_combo->count(), 0);
    find_button(d, "Speichern")->click();
  });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(client.last_apple_id, "leer@example.com");
  // The client gets the password with its spaces, but the ID trimmed.
  EXPECT_EQ(client.last_password, " pw ");
  EXPECT_EQ(config["device_id"], "dev-old");
  EXPECT_EQ(config["device_name"], "Altes iPhone");
  EXPECT_EQ(config["device_model"], "iPhone 8");
  EXPECT_EQ(load_config(), config);
}

TEST_F(SettingsDialogTest, SignInShowsProgressThenSealsTheSessionFiles) {
  two_iphones();
  QString status_during_sign_in;
  // Runs in the middle of the sign-in, while click() has not yet returned. That is the only moment
  // the progress text can be read, because the result replaces it before click() comes back. The
  // hook also writes plain session files, so there is something to seal.
  client.before_open = [&] {
    if (auto* d = dynamic_cast<SettingsDialog*>(QApplication::activeModalWidget()))
      status_during_sign_in = d->status_var->text();
    for (const auto& path : _session_file_paths("anna@example.com")) write_file_atomically(path, "state\n");
  };
  script.on<SettingsDialog>([](SettingsDialog* d) {
    fill(d, "anna@example.com", "pw");
    find_button(d, kLoginButton)->click();
    EXPECT_EQ(d->status_var->text(), QStringLiteral("2 iOS-Gerät(e) gefunden."));
    ASSERT_EQ(d->device_combo->count(), 2);
    EXPECT_EQ(d->device_combo->itemText(0), QStringLiteral("Anna (iPhone 13)"));
    EXPECT_EQ(d->device_combo->itemText(1), QStringLiteral("Ben (iPhone 15)"));
    d->close();
  });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(status_during_sign_in, QStringLiteral("Verbinde mit iCloud …"));
  // Sealing means both halves: no plain file is left, and each path has its ".enc" counterpart.
  // Checking only the second would miss a plain copy left beside it.
  EXPECT_FALSE(plain_session_files_exist("anna@example.com"));
  for (const auto& path : _session_file_paths("anna@example.com"))
    EXPECT_TRUE(std::filesystem::exists(path.string() + ".enc")) << path;
}

// Another run of the program works with the account's session files: the sign-in waits for it with
// its status shown, as during its own sign-in, and goes on once that run has let go.
TEST_F(SettingsDialogTest, SignInWaitsForAnotherRunOfTheAccount) {
  two_iphones();
  // A second lock object in this process plays the other run. It sits in a unique_ptr so that the
  // timer can release it while the dialog is still waiting.
  auto other_run = std::make_unique<SessionFilesLock>(SessionFilesLock::try_take("anna@example.com"));
  // Precondition: if the lock were not held, the sign-in would go straight through and the test
  // would prove nothing about waiting.
  ASSERT_TRUE(other_run->holds("anna@example.com"));
  // -1 means the timer never fired, so the check for 0 below fails instead of passing by accident.
  int opens_while_held = -1;
  QString status_while_held;
  QTimer other_run_ends;
  other_run_ends.setSingleShot(true);
  // Fires during the wait, which works only because the waiting sign-in keeps the event loop
  // running. The open count and status are read before reset(), since the sign-in may go on as
  // soon as the lock is free.
  QObject::connect(&other_run_ends, &QTimer::timeout, [&] {
    opens_while_held = client.opens;
    if (auto* d = dynamic_cast<SettingsDialog*>(QApplication::activeModalWidget()))
      status_while_held = d->status_var->text();
    other_run.reset();
  });
  script.on<SettingsDialog>([&](SettingsDialog* d) {
    fill(d, "anna@example.com", "pw");
    // Started right before the click, so the 300 ms fall within the sign-in's wait.
    other_run_ends.start(300);
    find_button(d, kLoginButton)->click();
    EXPECT_EQ(d->status_var->text(), QStringLiteral("2 iOS-Gerät(e) gefunden."));
    d->close();
  });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(opens_while_held, 0);
  EXPECT_EQ(status_while_held, QStringLiteral("Verbinde mit iCloud …"));
  EXPECT_EQ(client.opens, 1);
  EXPECT_FALSE(plain_session_files_exist("anna@example.com"));
}

// A saved ID of nullopt means the configuration has no device_id key at all, which differs from an
// ID that is no longer in the list. PrintTo makes gtest show the case's name instead of raw bytes.
struct PreselectCase {
  const char* name;
  std::optional<std::string> saved_id;
  int expected_index;
  friend void PrintTo(const PreselectCase& c, std::ostream* out) { *out << c.name; }
};

class Preselection : public SettingsDialogTest, public ::testing::WithParamInterface<PreselectCase> {};

TEST_P(Preselection, PicksTheSavedDeviceOrTheFirst) {
  if (GetParam().saved_id) config["device_id"] = *GetParam().saved_id;
  // Two entries share "id-2", at positions 1 and 2. A saved "id-2" must select 1, the first match;
  // a saved "id-9" matches nothing and falls back to 0.
  set_devices({make_device("id-1", "Anna", "iPhone 13"), make_device("id-2", "Ben", "iPad Pro"),
               make_device("id-2", "Ben 2", "iPod touch")});
  const int expected = GetParam().expected_index;
  script.on<SettingsDialog>([expected](SettingsDialog* d) {
    fill(d, "anna@example.com", "pw");
    find_button(d, kLoginButton)->click();
    EXPECT_EQ(d->device_combo->currentIndex(), expected);
    d->close();
  });
  open();
  EXPECT_TRUE(script.done());
}

// The last argument names each case. gtest accepts only letters, digits and underscores there, and
// the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, Preselection,
                         ::testing::Values(PreselectCase{"SavedDeviceFirstMatch", "id-2", 1},
                                           PreselectCase{"SavedDeviceGone", "id-9", 0},
                                           PreselectCase{"NoDeviceSaved", std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsDialogTest, TwoDevicesReadingTheSameSaveTheSelectedPosition) {
  // Both entries read "iPhone (iPhone 12)". Finding the choice by its text would return
  // "zwilling-1"; only the selected position, 1, leads to "zwilling-2".
  set_devices({make_device("zwilling-1", "iPhone", "iPhone 12"), make_device("zwilling-2", "iPhone", "iPhone 12")});
  script.on<SettingsDialog>([](SettingsDialog* d) {
    fill(d, "anna@example.com", "pw");
    find_button(d, kLoginButton)->click();
    ASSERT_EQ(d->device_combo->itemText(0), d->device_combo->itemText(1));
    d->device_combo->setCurrentIndex(1);
    find_button(d, "Speichern")->click();
  });
  open();
  EXPECT_TRUE(script.done());
  // The configuration starts out empty, so these four keys are all that a save after a sign-in may
  // write.
  const Config expected = {{"device_id", "zwilling-2"},
                           {"device_name", "iPhone"},
                           {"device_model", "iPhone 12"},
                           {"apple_id", "anna@example.com"}};
  EXPECT_EQ(config, expected);
  EXPECT_EQ(load_config(), expected);
}

TEST_F(SettingsDialogTest, TwoFactorCodeIsAskedOverTheSettingsDialog) {
  two_iphones();
  client.session->needs_2fa = true;
  client.session->accepted_code = "123456";
  SettingsDialog* settings = nullptr;
  // The last step has a condition of its own: it does not close the settings dialog while the
  // status still begins with "Verbinde", so the sign-in is not cut off after the code is entered.
  script
      .on<SettingsDialog>([&](SettingsDialog* d) {
        settings = d;
        fill(d, "anna@example.com", "pw");
        find_button(d, kLoginButton)->click();
      })
      .on<TwoFADialog>([&](TwoFADialog* d) {
        EXPECT_EQ(d->parentWidget(), settings);
        // The spaces around the code must be gone by the time the session sees it; codes_seen
        // below expects the bare "123456", and exactly one attempt.
        d->entry->setText(" 123456 ");
        find_button(d, "OK")->click();
      })
      .on<SettingsDialog>([](SettingsDialog* d) { d->close(); },
                          [](SettingsDialog* d) { return !d->status_var->text().startsWith("Verbinde"); });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(client.session->codes_seen, std::vector<std::string>{"123456"});
}

// One way for a sign-in to fail. `arrange` changes the scripted client, `answer_2fa` acts on the
// code dialog if one is expected, and `message` is the exact text of the error box.
struct FailureCase {
  const char* name;
  std::function<void(testing::ScriptedClient&)> arrange;
  std::function<void(TwoFADialog*)> answer_2fa;  // empty: no two-factor dialog expected
  std::string message;
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class SignInFailure : public SettingsDialogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignInFailure, ShowsTheMessageAndKeepsEarlierEntries) {
  const FailureCase& c = GetParam();
  two_iphones();
  // Plants plain session files during the sign-in, so that the check made while the error box is
  // open has something to find if they were not removed.
  client.before_open = [] {
    for (const auto& path : _session_file_paths("anna@example.com")) write_file_atomically(path, "state\n");
  };
  BoxSeen box;
  SettingsDialog* settings = nullptr;
  script.on<SettingsDialog>([&](SettingsDialog* d) {
    settings = d;
    fill(d, "anna@example.com", "pw");
    find_button(d, kLoginButton)->click();
    // Moves off the default position 0. If the failing sign-in rebuilt the list or reset the
    // selection, the index would not still be 1 at the end.
    d->device_combo->setCurrentIndex(1);
    // Applied only after a first successful sign-in, so the failure meets a dialog that already
    // has two devices to keep.
    c.arrange(client);
    find_button(d, kLoginButton)->click();
  });
  // An empty std::function tests as false, so cases without a code dialog queue no step for one;
  // such a step would never be met and would leave the script unfinished.
  if (c.answer_2fa) script.on<TwoFADialog>([&](TwoFADialog* d) { c.answer_2fa(d); });
  script
      .on_box(
          &box,
          [] { EXPECT_FALSE(plain_session_files_exist("anna@example.com")) << "plain files while the box is open"; })
      .on<SettingsDialog>([&](SettingsDialog* d) {
        EXPECT_TRUE(d->status_var->text().isEmpty());
        ASSERT_EQ(d->device_combo->count(), 2);
        EXPECT_EQ(d->device_combo->currentIndex(), 1);
        // The combo box and _devices have to stay the same length, because the selected position
        // is what picks the device on saving.
        EXPECT_EQ(d->_devices.size(), 2u);
        d->close();
      });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(box.title, "Fehler");
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.text, c.message);
  // Compares addresses only; the dialog behind `settings` must not be used once open() has
  // returned.
  EXPECT_EQ(box.parent, settings);
}

// In the first two cases the scripted error text must reach the box unchanged. Cancelling the code
// dialog and confirming it empty count as the same failure, while a code that was entered but
// refused has its own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailure,
    ::testing::Values(FailureCase{"ClientRefuses",
                                  [](auto& client) { client.open_error = "Apple ID oder Passwort falsch."; },
                                  {},
                                  "Apple ID oder Passwort falsch."},
                      FailureCase{"ListingFails",
                                  [](auto& client) { client.session->list_error = "Find My antwortet nicht."; },
                                  {},
                                  "Find My antwortet nicht."},
                      FailureCase{"TwoFactorCancelled", [](auto& client) { client.session->needs_2fa = true; },
                                  [](TwoFADialog* d) { find_button(d, "Abbrechen")->click(); },
                                  "2FA-Code wurde nicht eingegeben."},
                      FailureCase{"TwoFactorEmpty", [](auto& client) { client.session->needs_2fa = true; },
                                  [](TwoFADialog* d) { find_button(d, "OK")->click(); },
                                  "2FA-Code wurde nicht eingegeben."},
                      FailureCase{"TwoFactorWrong",
                                  [](auto& client) {
                                    client.session->needs_2fa = true;
                                    // The session accepts only "111111", so the "999999" entered
                                    // below is refused.
                                    client.session->accepted_code = "111111";
                                  },
                                  [](TwoFADialog* d) {
                                    d->entry->setText("999999");
                                    find_button(d, "OK")->click();
                                  },
                                  "Ungültiger 2FA-Code."}),
    [](const auto& info) { return std::string(info.param.name); });

struct MissingInputCase {
  const char* name;
  const char* apple_id;
  const char* password;
  // The button's raw text, because find_button compares with text(). Qt shows "&&" as one "&"; a
  // single one would mark a shortcut letter.
  const char* button;
  const char* message;
  friend void PrintTo(const MissingInputCase& c, std::ostream* out) { *out << c.name; }
};

class MissingInput : public SettingsDialogTest, public ::testing::WithParamInterface<MissingInputCase> {};

TEST_P(MissingInput, WarnsAndDoesNothingElse) {
  const MissingInputCase& c = GetParam();
  BoxSeen box;
  script
      .on<SettingsDialog>([&](SettingsDialog* d) {
        fill(d, c.apple_id, c.password);
        find_button(d, QString::fromUtf8(c.button))->click();
      })
      .on_box(&box)
      .on<SettingsDialog>([](SettingsDialog* d) {
        EXPECT_TRUE(d->status_var->text().isEmpty());
        d->close();
      });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(box.title, "Fehlende Angaben");
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.text, c.message);
  // The warning must come before any effect: no client opened, no file written, and the
  // configuration in memory still empty.
  EXPECT_EQ(client.opens, 0);
  EXPECT_FALSE(std::filesystem::exists(CONFIG_PATH));
  EXPECT_EQ(config, Config::object());
}

// IDs made only of spaces or a tab count as missing, since the ID is trimmed before it is checked.
// Saving asks for the ID alone, so its message does not mention the password.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingInput,
    ::testing::Values(MissingInputCase{"SignInWithoutId", "  ", "pw", "Anmelden && Geräte laden",
                                       "Bitte Apple ID und Passwort eingeben."},
                      MissingInputCase{"SignInWithoutPassword", "anna@example.com", "", "Anmelden && Geräte laden",
                                       "Bitte Apple ID und Passwort eingeben."},
                      MissingInputCase{"SaveWithoutId", " \t", "pw", "Speichern", "Bitte Apple ID eingeben."}),
    [](const auto& info) { return std::string(info.param.name); });

struct CancelCase {
  const char* name;
  std::function<void(SettingsDialog*)> close;
  friend void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }
};

class Cancel : public SettingsDialogTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, ChangesNothing) {
  config = kChosenDevice;
  // The file must exist beforehand, so that "unchanged" can be checked byte for byte and not just
  // by its parsed values.
  save_config(config);
  // The keyring outlives a single test, so the new Apple ID here is one no other test stores.
  set_password(KEYRING_SERVICE, "alt@example.com", "altes Passwort");
  const std::string file_before = read_file(CONFIG_PATH);
  two_iphones();
  const auto& close = GetParam().close;
  script.on<SettingsDialog>([&](SettingsDialog* d) {
    // New ID, new password, a completed sign-in and another device: everything a save would store
    // is different, so anything that leaks out before saving shows up below.
    fill(d, "nie-gespeichert@example.com", "neues Passwort");
    find_button(d, kLoginButton)->click();
    d->device_combo->setCurrentIndex(1);
    close(d);
  });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_EQ(config, kChosenDevice);
  EXPECT_TRUE(read_file(CONFIG_PATH) == file_before);
  EXPECT_EQ(get_password(KEYRING_SERVICE, "alt@example.com"), "altes Passwort");
  // The sign-in itself succeeded with this password; nullopt shows that signing in does not store
  // it and that only saving does.
  EXPECT_EQ(get_password(KEYRING_SERVICE, "nie-gespeichert@example.com"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, Cancel,
                         ::testing::Values(CancelCase{"Abbrechen",
                                                      [](SettingsDialog* d) { find_button(d, "Abbrechen")->click(); }},
                                           CancelCase{"CloseControl", [](SettingsDialog* d) { d->close(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsDialogTest, FailingConfigWriteShowsTheErrorAndKeepsTheDialogOpen) {
  std::filesystem::create_directories(CONFIG_PATH);  // a folder where the file belongs cannot be replaced
  BoxSeen box;
  // Starts as false, so the check below also fails if the last step never runs.
  bool still_open = false;
  script
      .on<SettingsDialog>([](SettingsDialog* d) {
        fill(d, "anna@example.com", "pw");
        find_button(d, "Speichern")->click();
      })
      .on_box(&box)
      .on<SettingsDialog>([&](SettingsDialog* d) {
        // Read before close(): the failed save must have left the dialog on screen, so the entries
        // are not lost.
        still_open = d->isVisible();
        d->close();
      });
  open();
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(still_open);
  EXPECT_EQ(box.title, "Fehler");
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_FALSE(box.text.empty());
}

}  // namespace
}  // namespace corvala
