// The play request through the real web client, over HTTPS against the fake Apple: requests that
// the server holds, and quitting while one is held (real cancel, real state files).
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <QPushButton>
#include <QtTest/QTest>

#include "app/app.h"
#include "fake_apple/fake_icloud.h"
#include "icloud/web/web_client.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"
#include "tests/app/scenario.h"
#include "tests/app/state_file_client.h"
#include "tests/support/one_phone_account.h"

namespace corvala::testing {
namespace {

// Runs the app with a real web client against an in-process fake server. A test first tells the
// fake to hold playSound, then starts a timer that acts during the hold, and only then runs the
// scenario that presses the button.
class WebPlayRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(CONFIG_PATH);
    FakeAccount account = account_with_one_phone(apple_id, "test-passwort");
    account.second_factor = SecondFactor::none;
    fake.enrol(account);
    set_password(KEYRING_SERVICE, apple_id, "test-passwort");
    client = std::make_unique<web::WebClient>(fake.endpoints());
    app = std::make_unique<App>(*client);
    // The config is written under the app's lock, which is released when SetUp returns.
    std::lock_guard guard(app->lock);
    app->config = config_for_the_phone(apple_id);
  }
  void TearDown() override {
    // The app was built on *client, so it has to go before the client does.
    app.reset();
    client.reset();
  }

  void hold_play_sound(std::chrono::seconds delay) {
    Fault hold;
    hold.endpoint = Endpoint::play_sound;
    hold.delay = delay;
    fake.add_fault(hold);
  }

  // Runs fn once, as soon as the fake has received a playSound request and holds it.
  void when_play_sound_held(QTimer& timer, std::function<void()> fn) {
    // A request counts in requests() on arrival but shows in play_sound_calls() only after the
    // hold, so 1 and empty together mean "held now". The timer stops before fn because fn may open
    // a modal with its own event loop, where further ticks would run fn again.
    QObject::connect(&timer, &QTimer::timeout, [this, &timer, fn] {
      if (fake.requests(Endpoint::play_sound) == 1 && fake.play_sound_calls().empty()) {
        timer.stop();
        fn();
      }
    });
    // Ticks need a running event loop, so starting the timer before run_scenario is early enough.
    timer.start(5);
  }

  Step press() {
    return {[this] { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }, 1};
  }

  const std::string apple_id = "held-web@example.com";
  FakeICloud fake;
  std::unique_ptr<web::WebClient> client;
  std::unique_ptr<App> app;
};

TEST_F(WebPlayRequestTest, MainWindowKeepsWorkingWhileAppleHoldsTheRequest) {
  hold_play_sound(std::chrono::seconds(2));
  bool about_opened_while_held = false;
  ScriptedUser user;
  // Returning false leaves any other modal unhandled here. The flag is read before closing, and is
  // true only if the window appeared while the request was still held.
  user.answer_other_modals([&](QWidget* modal) {
    if (modal->windowTitle() != QStringLiteral("Über Corvala")) return false;
    about_opened_while_held = fake.play_sound_calls().empty();
    modal->close();
    return true;
  });
  QTimer clicker;
  when_play_sound_held(clicker, [&] {
    QTest::mouseClick(app->root->findChild<QWidget*>(QStringLiteral("info_icon")), Qt::LeftButton);
  });
  const auto result = run_scenario(*app, user, {press()});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(about_opened_while_held);
  // Fatal on a mismatch, because the next line reads boxes[0].
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].text, "✅ Signalton wird auf «Annas iPhone» abgespielt.");
  EXPECT_TRUE(result.ended_by_program);
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);
  EXPECT_FALSE(any_plain_state_file(apple_id));
  EXPECT_TRUE(both_sealed_copies(apple_id));
}

TEST_F(WebPlayRequestTest, QuitWhileAppleHoldsTheRequestCancelsItAndSeals) {
  // Far longer than the two seconds above, so the quit comes well before an answer could.
  hold_play_sound(std::chrono::seconds(60));
  ScriptedUser user;
  user.answer_other_modals();
  QTimer quitter;
  when_play_sound_held(quitter, [&] {
    // Index 2 depends on the order of the buttons under root; a button added ahead of it shifts
    // the click to another one.
    QTest::mouseClick(app->root->findChildren<QPushButton*>().at(2), Qt::LeftButton);  // Beenden
  });
  const auto result = run_scenario(*app, user, {{[this] { QTest::mouseClick(app->btn_sound, Qt::LeftButton); }, 99}});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(app->workers_finished());  // the cancel reached the transfer within the grace period
  EXPECT_TRUE(user.boxes.empty());
  // The request did arrive, since the quit waits for that, but it was never carried out.
  EXPECT_TRUE(fake.play_sound_calls().empty());
  EXPECT_FALSE(any_plain_state_file(apple_id));
  EXPECT_TRUE(both_sealed_copies(apple_id));
}

}  // namespace
}  // namespace corvala::testing
