// `corvala --ring` with every part together: set up through the settings as a newcomer does, then
// a start with --ring rings over the web client against the fake Apple, with no window.
#include <QEvent>

#include "app/ring_command.h"
#include "tests/e2e/e2e_fixture.h"

namespace corvala::testing {
namespace {

struct RingRun {
  int status = -1;
  std::vector<std::string> announced;  // title: text
  bool main_window_shown = false;
  int two_fa_dialogs = 0;
};

class MainWindowShown : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) shown = true;
    return false;
  }
  bool shown = false;
};

class RingWithoutWindow : public EndToEnd {
 protected:
  // A start with --ring: a new web client and App on the same files; `user` answers what comes.
  RingRun ring_program(ScriptedUser& user) {
    RingRun run;
    OnDemandClient client([this] { return web_client_under_test(fake.endpoints()); });
    App app(client);
    MainWindowShown main_window;
    app.root->installEventFilter(&main_window);
    ShownDialogs<TwoFADialog> two_fa_seen;
    qApp->installEventFilter(&two_fa_seen);
    user.quit_main_loop_when_giving_up();
    run.status = ring_without_window(app, [&](const QString& title, const QString& text) {
      run.announced.push_back((title + QStringLiteral(": ") + text).toStdString());
      return true;
    });
    qApp->removeEventFilter(&two_fa_seen);
    run.main_window_shown = main_window.shown;
    run.two_fa_dialogs = int(two_fa_seen.dialogs.size());
    return run;
  }
};

TEST_F(RingWithoutWindow, RingsTheSavedDeviceAndAsksForTheCodeOnlyWhenAppleDoes) {
  fake.enrol(account);

  // Not set up yet: "Kein Gerät", status 2, nothing asked of Apple.
  {
    ScriptedUser user;
    BoxSeen seen;
    user.on_box(&seen);
    const auto run = ring_program(user);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(seen.title, "Kein Gerät");
    EXPECT_TRUE(run.announced.empty());
    EXPECT_FALSE(run.main_window_shown);
    EXPECT_EQ(fake.total_requests(), 0);
  }

  // Set up as a newcomer does, and quit.
  const ProgramRun set_up = run_program({open_settings(), sign_in_in_settings(sandbox::kDemoAppleId, sandbox::kDemoPassword),
                                         enter_two_fa_code(sandbox::kDemoCode), choose_and_save(sandbox::kDemoIpadName),
                                         quit()});
  ASSERT_TRUE(set_up.script_done) << "stuck waiting for " << set_up.stuck_at;
  fake.reset_counters();

  // --ring: the iPad rings, announced with the success box's title and text, no window, no code.
  {
    ScriptedUser user;
    user.answer_other_modals();
    const auto run = ring_program(user);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.announced, std::vector<std::string>{"Signalton: ✅ Signalton wird auf «Annas iPad» abgespielt."});
    EXPECT_TRUE(user.boxes.empty());
    EXPECT_FALSE(run.main_window_shown);
    EXPECT_EQ(run.two_fa_dialogs, 0);
    const auto rung = fake.play_sound_calls();
    ASSERT_EQ(rung.size(), 1u);
    EXPECT_EQ(rung[0].device_id, sandbox::kDemoIpadId);
    EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});
  }

  // The saved trust and session gone, and Apple lets no ring through on the password alone: the
  // code dialog, then the ring.
  fake.expire_web_session();
  fake.expire_trust_tokens();
  fake.reset_counters();
  {
    ScriptedUser user({enter_two_fa_code(sandbox::kDemoCode)});
    user.answer_other_modals();
    const auto run = ring_program(user);
    EXPECT_TRUE(user.done()) << "stuck waiting for " << user.waiting_for();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.two_fa_dialogs, 1);
    EXPECT_EQ(run.announced.size(), 1u);
    EXPECT_TRUE(user.boxes.empty());
    EXPECT_FALSE(run.main_window_shown);
    EXPECT_EQ(fake.play_sound_calls().size(), 1u);
    EXPECT_EQ(plain_session_files(), std::vector<std::filesystem::path>{});
  }
}

}  // namespace
}  // namespace corvala::testing
