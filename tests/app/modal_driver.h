#pragma once
// Drives the real App from the UI thread: answers modal windows as they appear and runs the test's
// steps once the program has settled. Waits on conditions only, with a generous watchdog.
#include <functional>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/app.h"

namespace corvala::testing {

struct SeenBox {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QWidget* parent;
};

// A handler gets each new modal window first; it returns true when it dealt with it.
using ModalHandler = std::function<bool(QWidget*)>;

class ModalDriver {
 public:
  explicit ModalDriver(ModalHandler handler = {}) : handler_(std::move(handler)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(5);
  }

  std::vector<SeenBox> boxes;
  int other_modals = 0;

 private:
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    for (const auto& done : handled_)
      if (done == modal) return;  // closing; its exec() has not returned yet
    handled_.emplace_back(modal);
    if (handler_ && handler_(modal)) {
      ++other_modals;
      return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes.push_back({box->icon(), box->windowTitle(), box->text(), box->parentWidget()});
      box->buttons().first()->click();
      return;
    }
    ++other_modals;
    modal->close();
  }

  ModalHandler handler_;
  QTimer timer_;
  std::vector<QPointer<QWidget>> handled_;
};

// One step of a scenario: an action on the UI thread, then the number of message boxes seen in
// total once its requests have ended.
struct Step {
  std::function<void()> action;
  int boxes_after = 0;
};

struct RunResult {
  int status = -1;
  bool timed_out = false;
  bool ended_by_program = false;  // the main loop stopped without the scenario asking
  std::shared_ptr<ICloudSession> api_after_last_step;  // App's session once the last step settled
};

// Runs app.run(). Each step starts when the previous one has settled (its workers finished, its
// boxes seen, no modal window open); after the last one the main loop is stopped, unless the program
// stopped it itself (the success box).
inline RunResult run_scenario(App& app, ModalDriver& driver, std::vector<Step> steps, int watchdog_ms = 30000) {
  RunResult result;
  std::size_t next = 0;
  bool quitting = false, quit_by_scenario = false;
  QObject context;  // anything still queued for it is dropped when the scenario returns
  auto settled = [&] {
    const int wanted = next == 0 ? 0 : steps[next - 1].boxes_after;
    return app.workers_finished() && int(driver.boxes.size()) >= wanted && !QApplication::activeModalWidget();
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
