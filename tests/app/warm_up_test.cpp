// The warm-up through the real web client, over HTTPS against the fake Apple: what it does ahead of
// Return, what it leaves alone (no password sign-in, no code, no window), and how a Return finds it:
// finished, under way, dropped, or outdated by another window.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "app/app.h"
#include "dialogs/two_fa_dialog.h"
#include "fake_apple/fake_icloud.h"
#include "icloud/sign_in.h"
#include "icloud/web/web_client.h"
#include "storage/credential_store.h"
#include "storage/session_door.h"
#include "storage/settings_store.h"
#include "tests/app/scenario.h"
#include "tests/app/state_file_client.h"
#include "tests/support/one_phone_account.h"

namespace corvala::testing {
namespace {

constexpr const char* kPassword = "warm-passwort";
constexpr const char* kCode = "246810";
constexpr const char* kSuccess = "✅ Signalton wird auf «Annas iPhone» abgespielt.";

class WarmUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(CONFIG_PATH);
    FakeAccount account = account_with_one_phone(apple_id, kPassword);
    account.code = kCode;
    fake.enrol(account);
    set_password(KEYRING_SERVICE, apple_id, kPassword);
    // An earlier run signed in with a code: a trusted session lies sealed on disk.
    {
      web::WebClient first_run(fake.endpoints());
      SessionDoor door(apple_id);
      ASSERT_TRUE(door.open());
      const auto session = get_api(first_run, door, kPassword, [] { return std::optional<std::string>(kCode); });
      ASSERT_TRUE(find_saved_device(*session, "phone-1"));
    }
    fake.reset_counters();
    app = start_program();
    user.answer_other_modals([this](QWidget* modal) {
      auto* dialog = dynamic_cast<TwoFADialog*>(modal);
      if (!dialog) return false;
      ++code_dialogs;
      QTest::keyClicks(dialog->entry, QString::fromStdString(kCode));
      dialog->_ok();
      return true;
    });
  }
  void TearDown() override {
    app.reset();
    clients.clear();
    EXPECT_FALSE(any_plain_state_file(apple_id));
  }

  // A new run of the program, its warm-up begun.
  std::unique_ptr<App> start_program() {
    clients.push_back(std::make_unique<web::WebClient>(fake.endpoints()));
    auto started = std::make_unique<App>(*clients.back());
    {
      std::lock_guard guard(started->lock);
      started->config = config_for_the_phone(apple_id);
    }
    started->start_warm_up();
    return started;
  }

  void hold(Endpoint endpoint, std::chrono::milliseconds delay) {
    Fault fault;
    fault.endpoint = endpoint;
    fault.delay = delay;
    fake.add_fault(fault);
  }

  // Runs fn once, as soon as the fake holds a request to endpoint.
  void when_held(QTimer& timer, Endpoint endpoint, std::function<void()> fn) {
    QObject::connect(&timer, &QTimer::timeout, [this, &timer, endpoint, fn] {
      if (fake.requests(endpoint) == 1) {
        timer.stop();
        fn();
      }
    });
    timer.start(2);
  }

  // A new run whose warm-up gives up; Return then rings all the same.
  void ring_after_a_warm_up_that_gave_up() {
    app = start_program();
    const auto result = run_scenario(*app, user,
                                     {{[&] {
                                         EXPECT_FALSE(app->warmed_up());
                                         expect_quiet_start();
                                         press_return();
                                       },
                                       1}});
    expect_rung(result);
    EXPECT_TRUE(both_sealed_copies(apple_id));
  }

  void press_return() { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }

  // Before Return: nothing the owner would notice, nothing on screen, nothing plain on disk.
  void expect_quiet_start() {
    EXPECT_EQ(fake.requests(Endpoint::signin_complete), 0);
    EXPECT_FALSE(fake.code_prompted());
    EXPECT_TRUE(fake.play_sound_calls().empty());
    EXPECT_TRUE(user.boxes.empty());
    EXPECT_EQ(user.other_modals, 0);
    EXPECT_EQ(code_dialogs, 0);
    EXPECT_FALSE(any_plain_state_file(apple_id));
    EXPECT_TRUE(both_sealed_copies(apple_id));
  }

  void expect_rung(const RunResult& result) {
    EXPECT_FALSE(result.timed_out);
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].title, "Signalton");
    EXPECT_EQ(user.boxes[0].text, kSuccess);
    EXPECT_TRUE(result.ended_by_program);
    EXPECT_EQ(fake.play_sound_calls().size(), 1u);
  }

  const std::string apple_id = "warm@example.com";
  FakeICloud fake;
  std::vector<std::unique_ptr<web::WebClient>> clients;
  std::unique_ptr<App> app;
  ScriptedUser user;
  int code_dialogs = 0;
};

TEST_F(WarmUpTest, ReturnAfterTheWarmUpSendsPlaySoundAlone) {
  int before_return = -1;
  const auto result = run_scenario(*app, user,
                                   {{[&] {
                                       EXPECT_TRUE(app->warmed_up());
                                       expect_quiet_start();
                                       EXPECT_EQ(fake.requests(Endpoint::validate), 1);
                                       EXPECT_EQ(fake.requests(Endpoint::init_client), 1);
                                       before_return = fake.total_requests();
                                       press_return();
                                     },
                                     1}});
  expect_rung(result);
  EXPECT_EQ(fake.total_requests() - before_return, 1);  // playSound, nothing else
  // No more requests per ring than without the warm-up: validate, initClient, playSound.
  EXPECT_EQ(fake.total_requests(), 3);
  EXPECT_EQ(fake.requests(Endpoint::signin_complete), 0);
  EXPECT_TRUE(both_sealed_copies(apple_id));
}

// What the warm-up cannot do without a password sign-in or a code it leaves to Return, which then
// takes the way it takes without a warm-up, with its dialogs.
TEST_F(WarmUpTest, AnExpiredSessionIsLeftToReturn) {
  app.reset();
  fake.expire_web_session();
  ring_after_a_warm_up_that_gave_up();
  EXPECT_EQ(code_dialogs, 0);  // the trust still spares the code
}

TEST_F(WarmUpTest, ALapsedTrustIsLeftToReturn) {
  app.reset();
  fake.expire_web_session();
  fake.expire_trust_tokens();
  ring_after_a_warm_up_that_gave_up();
  EXPECT_EQ(code_dialogs, 1);
}

TEST_F(WarmUpTest, ReturnDuringTheWarmUpWaitsForItAndSendsNothingTwice) {
  hold(Endpoint::init_client, std::chrono::milliseconds(700));
  QTimer presser;
  bool pressed_while_held = false;
  when_held(presser, Endpoint::init_client, [&] {
    pressed_while_held = app->warm_up_running() && fake.play_sound_calls().empty();
    press_return();
  });
  const auto result = run_scenario(*app, user, {});
  EXPECT_TRUE(pressed_while_held);
  expect_rung(result);
  EXPECT_EQ(fake.requests(Endpoint::validate), 1);
  EXPECT_EQ(fake.requests(Endpoint::init_client), 1);
  EXPECT_EQ(fake.total_requests(), 3);
  EXPECT_EQ(fake.requests(Endpoint::signin_complete), 0);
  EXPECT_TRUE(both_sealed_copies(apple_id));
}

TEST_F(WarmUpTest, SettingsOpenedDuringTheWarmUpDropItAndLoseNothing) {
  hold(Endpoint::init_client, std::chrono::milliseconds(500));
  QTimer opener;
  when_held(opener, Endpoint::init_client, [&] { app->_open_settings(); });
  const auto result = run_scenario(*app, user,
                                   {{[&] {
                                       EXPECT_FALSE(app->warm_up_running());
                                       EXPECT_FALSE(app->warmed_up());
                                       EXPECT_EQ(user.other_modals, 1);  // the settings, closed by the user
                                       EXPECT_FALSE(any_plain_state_file(apple_id));
                                       EXPECT_TRUE(both_sealed_copies(apple_id));
                                       press_return();
                                     },
                                     1}});
  expect_rung(result);
  // The saved session was still good: no password sign-in, no code.
  EXPECT_EQ(fake.requests(Endpoint::signin_complete), 0);
  EXPECT_FALSE(fake.code_prompted());
}

// A second window of the program warms up (and seals) after the first one did: the first one's
// session is then older than the files, and its Return takes the full way from them.
TEST_F(WarmUpTest, AnotherWindowsSealMakesReturnStartFromTheFiles) {
  const auto result = run_scenario(*app, user,
                                   {{[&] {
                                       ASSERT_TRUE(app->warmed_up());
                                       auto second = start_program();
                                       for (int i = 0; i < 2000 && second->warm_up_running(); ++i) QTest::qWait(5);
                                       EXPECT_TRUE(second->warmed_up());
                                       second.reset();
                                       press_return();
                                     },
                                     1}});
  expect_rung(result);
  EXPECT_EQ(fake.requests(Endpoint::validate), 3);  // each warm-up, then the first window's Return
  EXPECT_EQ(fake.requests(Endpoint::init_client), 3);
  EXPECT_EQ(fake.requests(Endpoint::signin_complete), 0);
  EXPECT_FALSE(fake.code_prompted());
  EXPECT_TRUE(both_sealed_copies(apple_id));
}

TEST_F(WarmUpTest, ReturnAfterAppleClosedTheConnectionStillRingsAtOnce) {
  const auto result = run_scenario(*app, user,
                                   {{[&] {
                                       ASSERT_TRUE(app->warmed_up());
                                       fake.stop();  // every open connection cut
                                       fake.start();
                                       press_return();
                                     },
                                     1}});
  expect_rung(result);
  EXPECT_EQ(fake.total_requests(), 3);
  EXPECT_EQ(fake.requests(Endpoint::signin_complete), 0);
}

}  // namespace
}  // namespace corvala::testing
