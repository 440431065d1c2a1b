#pragma once
// A scripted user for the real program: a list of steps, each waiting for what a person would wait
// for (a window, a dialog, a message box, a finished request) and then acting on it. The steps are
// polled from the event loop, so they go on while a modal window runs its own loop. Used by the
// end-to-end tests and the screenshots, never by the program.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvala::sandbox {

struct UserStep {
  std::string name;  // what the user waits for, for messages
  std::function<bool()> ready;
  std::function<void()> act;  // runs from the event loop on its own, so it may open a modal window
};

class ScriptedUser {
 public:
  // After bound_ms the user gives up: every modal window is rejected and the main loop stopped, so a
  // broken flow fails with the step it stuck at instead of hanging.
  explicit ScriptedUser(std::vector<UserStep> steps, int bound_ms = 60000) : steps_(std::move(steps)) {
    QObject::connect(&poll_, &QTimer::timeout, &context_, [this] { poll(); });
    poll_.start(5);
    watchdog_.setSingleShot(true);
    QObject::connect(&watchdog_, &QTimer::timeout, &context_, [this] { give_up(); });
    watchdog_.start(bound_ms);
  }

  bool done() const { return next_ == steps_.size() && !acting_; }
  bool timed_out() const { return timed_out_; }
  // The step the user was still waiting for, or "" when every step acted.
  std::string waiting_for() const { return next_ < steps_.size() ? steps_[next_].name : std::string(); }
  // What was on the screen when the user gave up: the modal window's class and title, if any.
  std::string screen_when_given_up() const { return screen_; }

 private:
  void poll() {
    if (acting_ || timed_out_ || next_ >= steps_.size() || !steps_[next_].ready()) return;
    acting_ = true;
    auto act = steps_[next_++].act;
    QTimer::singleShot(0, &context_, [this, act] {
      acting_ = false;  // before acting: the action may run a modal loop for a long time
      act();
    });
  }

  void give_up() {
    timed_out_ = true;
    if (QWidget* modal = QApplication::activeModalWidget()) {
      screen_ = std::string(modal->metaObject()->className()) + " \"" + modal->windowTitle().toStdString() + "\"";
      for (const QLabel* label : modal->findChildren<QLabel*>())
        if (!label->text().isEmpty()) screen_ += " | " + label->text().toStdString();
    } else
      screen_ = "no modal window";
    for (int i = 0; i < 20; ++i) {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) break;
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(QDialog::Rejected);
      modal->hide();
    }
    QCoreApplication::quit();
  }

  std::vector<UserStep> steps_;
  std::size_t next_ = 0;
  bool acting_ = false;
  bool timed_out_ = false;
  std::string screen_;
  QObject context_;  // owns the queued actions: none runs once the user is gone
  QTimer poll_, watchdog_;
};

}  // namespace corvala::sandbox
