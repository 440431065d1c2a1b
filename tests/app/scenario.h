#pragma once
// Runs the real App through a scenario: each step starts once the program has settled, while a
// scripted user answers the modal windows as they come. Waits on conditions only, with a generous
// watchdog.
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "app/app.h"
#include "tests/support/scripted_user.h"

namespace corvala::testing {

// One step of a scenario: an action on the UI thread, then the number of message boxes seen in
// total once its requests have ended.
struct Step {
  std::function<void()> action;
  int boxes_after = 0;
};

struct RunResult {
  int status = -1;
  bool timed_out = false;
  bool ended_by_program = false;                       // the main loop stopped without the scenario asking
  std::shared_ptr<ICloudSession> api_after_last_step;  // App's session once the last step settled
};

// Runs app.run(). Each step starts when the previous one has settled (its workers finished, its
// boxes seen by `user`, no modal window open); after the last one the main loop is stopped, unless
// the program stopped it itself (the success box). `user` must answer the other modal windows.
inline RunResult run_scenario(App& app, ScriptedUser& user, std::vector<Step> steps, int watchdog_ms = 30000) {
  RunResult result;
  std::size_t next = 0;
  bool quitting = false, quit_by_scenario = false;
  QObject context;  // anything still queued for it is dropped when the scenario returns
  auto settled = [&] {
    const int wanted = next == 0 ? 0 : steps[next - 1].boxes_after;
    return app.workers_finished() && int(user.boxes.size()) >= wanted && !QApplication::activeModalWidget();
  };
  QTimer stepper;
  QObject::connect(&stepper, &QTimer::timeout, &context, [&] {
    if (quitting || !settled()) return;
    if (next < steps.size()) {
      steps[next++].action();
      return;
    }
    quitting = true;
    {
      std::lock_guard guard(app.lock);
      result.api_after_last_step = app.api;
    }
    // Queued behind anything the workers posted before they ended, and checked again there.
    QMetaObject::invokeMethod(
        &context,
        [&] {
          if (settled()) {
            quit_by_scenario = true;
            QCoreApplication::quit();
          } else {
            quitting = false;
          }
        },
        Qt::QueuedConnection);
  });
  stepper.start(5);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, &context, [&] {
    result.timed_out = true;
    QCoreApplication::quit();
  });
  watchdog.start(watchdog_ms);
  result.status = app.run();
  result.ended_by_program = !quit_by_scenario && !result.timed_out;
  return result;
}

}  // namespace corvala::testing
