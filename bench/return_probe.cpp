// The sandbox's program for ring_bench's Return table: Corvala's own start (StartUp, the web client
// module loaded through load_web_client, as the program loads it) against the fake Apple that
// ring_bench runs in its own process, the way Apple outlives a restart of the program. Arguments:
//   --set-up ENDPOINTS            the demo user's first sign-in with the code: configuration, password,
//                                 trusted session sealed on disk; then ends;
//   --ring ENDPOINTS MODE DELAY   starts, presses Return DELAY ms after the first paint, closes the
//                                 success box and ends. MODE "prefetch" loads the module ahead as
//                                 shipped; "on-demand" only at the ring, as before. Prints
//                                 "return NS loaded BOOL" (monotonic clock at the key event; whether
//                                 the module was mapped by then).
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
#include "storage/session_vault.h"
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
    const auto session = get_api(*client, sandbox::kDemoAppleId, sandbox::kDemoPassword,
                                 [] { return std::optional<std::string>(sandbox::kDemoCode); });
    list_ios_devices(*session);
  }
  _encrypt_session_files(sandbox::kDemoAppleId);
  std::printf("set up\n");
  return 0;
}

// Presses Return `delay` ms after the window's first paint, then answers the boxes: the success box
// ends the program; any other box is reported and ends it too.
class User : public QObject {
 public:
  User(App& app, int delay_ms) : app_(app), delay_ms_(delay_ms) {
    app.root->installEventFilter(this);
    qApp->installEventFilter(this);
  }
  long long return_ns = 0;
  bool loaded_before_return = false;
  std::string failure;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == app_.root && event->type() == QEvent::Paint && !pressed_) {
      pressed_ = true;
      QTimer::singleShot(delay_ms_, this, [this] { press_return(); });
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
  void press_return() {
    app_.root->activateWindow();
    if (!QTest::qWaitForWindowActive(app_.root)) failure = "the main window did not become active";
    loaded_before_return = module_mapped();
    return_ns = monotonic_ns();
    QTest::keyClick(app_.root, Qt::Key_Return);
  }

  App& app_;
  int delay_ms_;
  bool pressed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  bind_unconnected_std_streams();
  if (argc == 3 && std::strcmp(argv[1], "--set-up") == 0) return set_up(testing::endpoints_from_argument(argv[2]));
  if (argc != 5 || std::strcmp(argv[1], "--ring") != 0) {
    std::fprintf(stderr, "usage: %s --set-up ENDPOINTS | --ring ENDPOINTS prefetch|on-demand DELAY_MS\n", argv[0]);
    return 2;
  }
  const web::Endpoints endpoints = testing::endpoints_from_argument(argv[2]);
  const bool prefetch = std::strcmp(argv[3], "prefetch") == 0;
  const int delay_ms = std::atoi(argv[4]);

  StartUp start_up(start_loading_config());
  OnDemandClient client([&endpoints] { return load_web_client(endpoints); });
  std::optional<User> user;
  const int status = start_up.run(client, {.window_built = [&](App& app) { user.emplace(app, delay_ms); },
                                           .ended =
                                               [&] {
                                                 if (!user || !user->failure.empty() || !user->return_ns) {
                                                   std::printf("failed %s\n", user ? user->failure.c_str() : "");
                                                 } else {
                                                   std::printf("return %lld loaded %d\n", user->return_ns,
                                                               user->loaded_before_return ? 1 : 0);
                                                 }
                                                 std::fflush(stdout);
                                               },
                                           .prefetch_client = prefetch});
  return status;
}
