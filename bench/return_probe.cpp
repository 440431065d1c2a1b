// The sandbox's program for ring_bench's Return table: Corvala's own start (StartUp, the web client
// module loaded through load_web_client, as the program loads it) against the fake Apple that
// ring_bench runs in its own process, the way Apple outlives a restart of the program. Arguments:
//   --set-up ENDPOINTS            the demo user's first sign-in with the code: configuration, password,
//                                 trusted session sealed on disk; then ends;
//   --ring ENDPOINTS MODE DELAY   starts, presses Return DELAY ms after the first paint, closes the
//                                 success box and ends. MODE "prefetch" loads the module ahead, with
//                                 no warm-up; "on-demand" only at the ring, as before; "warm-up" as
//                                 shipped, with Return DELAY ms after the warm-up has finished (it
//                                 must finish with everything kept); "warm-up-pending" as shipped,
//                                 with Return DELAY ms after the first paint, whatever the warm-up
//                                 is doing then. Prints "return NS loaded BOOL warmed BOOL"
//                                 (monotonic clock at the key event; whether the module was mapped
//                                 by then; whether the warm-up had finished by then).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>

#include "app/on_demand_client.h"
#include "app/start_up.h"
#include "app/std_streams.h"
#include "app/web_client_loader.h"
#include "fake_apple/endpoints_argument.h"
#include "icloud/sign_in.h"
#include "sandbox/demo_account.h"
#include "storage/credential_store.h"
#include "storage/session_door.h"
#include "storage/settings_store.h"

namespace {

using namespace corvala;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

bool module_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("corvala_web.so") != std::string::npos) return true;
  return false;
}

int set_up(const web::Endpoints& endpoints) {
  save_config({{"apple_id", sandbox::kDemoAppleId},
               {"device_id", sandbox::kDemoIpadId},
               {"device_name", sandbox::kDemoIpadName},
               {"device_model", "iPad Air"}});
  set_password(KEYRING_SERVICE, sandbox::kDemoAppleId, sandbox::kDemoPassword);
  const auto client = load_web_client(endpoints);
  {
    SessionDoor door(sandbox::kDemoAppleId);
    door.open();
    const auto session = get_api(*client, door, sandbox::kDemoPassword,
                                 [] { return std::optional<std::string>(sandbox::kDemoCode); });
    list_ios_devices(*session);
  }
  std::printf("set up\n");
  return 0;
}

// Presses Return `delay` ms after the window's first paint, then answers the boxes: the success box
// ends the program; any other box is reported and ends it too.
class User : public QObject {
 public:
  User(App& app, int delay_ms, bool after_warm_up) : app_(app), delay_ms_(delay_ms), after_warm_up_(after_warm_up) {
    app.root->installEventFilter(this);
    qApp->installEventFilter(this);
  }
  long long return_ns = 0;
  bool loaded_before_return = false;
  bool warmed_before_return = false;
  std::string failure;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == app_.root && event->type() == QEvent::Paint && !pressed_) {
      pressed_ = true;
      if (after_warm_up_) {
        wait_for_warm_up(0);
      } else {
        QTimer::singleShot(delay_ms_, this, [this] { press_return(); });
      }
    }
    if (event->type() == QEvent::Show)
      if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        if (box->windowTitle() != QStringLiteral("Signalton")) {
          failure = box->windowTitle().toStdString() + ": " + box->text().toStdString();
          QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        }
        QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
      }
    return false;
  }

 private:
  // Polled from the loop, as a user who waits: the warm-up starts once the loop is idle after the paint.
  void wait_for_warm_up(int waited_ms) {
    if (app_.warmed_up()) {
      QTimer::singleShot(delay_ms_, this, [this] { press_return(); });
    } else if (waited_ms > 20000 || (waited_ms > 1000 && !app_.warm_up_running())) {
      failure = "the warm-up did not finish with everything kept";
      QCoreApplication::quit();
    } else {
      QTimer::singleShot(2, this, [this, waited_ms] { wait_for_warm_up(waited_ms + 2); });
    }
  }

  void press_return() {
    app_.root->activateWindow();
    if (!QTest::qWaitForWindowActive(app_.root)) failure = "the main window did not become active";
    loaded_before_return = module_mapped();
    warmed_before_return = app_.warmed_up();
    return_ns = monotonic_ns();
    QTest::keyClick(app_.root, Qt::Key_Return);
  }

  App& app_;
  int delay_ms_;
  bool after_warm_up_;
  bool pressed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  bind_unconnected_std_streams();
  if (argc == 3 && std::strcmp(argv[1], "--set-up") == 0) return set_up(testing::endpoints_from_argument(argv[2]));
  if (argc != 5 || std::strcmp(argv[1], "--ring") != 0) {
    std::fprintf(stderr,
                 "usage: %s --set-up ENDPOINTS | --ring ENDPOINTS prefetch|on-demand|warm-up|warm-up-pending DELAY_MS\n",
                 argv[0]);
    return 2;
  }
  const web::Endpoints endpoints = testing::endpoints_from_argument(argv[2]);
  const std::string mode = argv[3];
  const bool warm_up = mode == "warm-up" || mode == "warm-up-pending";
  const bool prefetch = warm_up || mode == "prefetch";
  const int delay_ms = std::atoi(argv[4]);

  StartUp start_up(start_loading_config());
  OnDemandClient client([&endpoints] { return load_web_client(endpoints); });
  std::optional<User> user;
  const int status = start_up.run(client, {.window_built = [&](App& app) { user.emplace(app, delay_ms, mode == "warm-up"); },
                                           .ended =
                                               [&] {
                                                 if (!user || !user->failure.empty() || !user->return_ns) {
                                                   std::printf("failed %s\n", user ? user->failure.c_str() : "");
                                                 } else {
                                                   std::printf("return %lld loaded %d warmed %d\n", user->return_ns,
                                                               user->loaded_before_return ? 1 : 0,
                                                               user->warmed_before_return ? 1 : 0);
                                                 }
                                                 std::fflush(stdout);
                                               },
                                           .prefetch_client = prefetch,
                                           .warm_up = warm_up});
  return status;
}
