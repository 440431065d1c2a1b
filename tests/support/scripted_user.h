#pragma once
// A scripted user for the real windows: steps in order, each waiting for what a person would wait for
// (a window, a dialog, a message box, a finished request) and then acting on it; modal windows that no
// step waits for can be answered as they come. It is polled from the event loop, so it goes on while a
// modal window runs a loop of its own. Used by the tests and the sandbox's screenshots, never by the
// program.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "tests/support/shown_text.h"

namespace corvala::testing {

struct UserStep {
  std::string name;  // what the user waits for, for messages
  std::function<bool()> ready;
  std::function<void()> act;  // runs from the event loop on its own, so it may open a modal window
};

struct BoxSeen {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::string title, text;
  QWidget* parent = nullptr;
  std::string shown;  // the text as the box draws it: different from text where it was read as markup
};

// Answers a modal window that no step waits for; true when it dealt with the window.
using ModalHandler = std::function<bool(QWidget*)>;

// The active modal window when it is a visible W; null otherwise.
template <class W>
W* active_modal() {
  QWidget* modal = QApplication::activeModalWidget();
  return modal && modal->isVisible() ? dynamic_cast<W*>(modal) : nullptr;
}

// The push button of window with this text; null, and a line on standard error, when there is none.
inline QPushButton* find_button(QWidget* window, const QString& text) {
  for (QPushButton* button : window->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  std::fprintf(stderr, "scripted user: no button \"%s\"\n", qPrintable(text));
  return nullptr;
}

// What the box says; then it is closed with its first button.
inline BoxSeen read_and_close(QMessageBox* box) {
  BoxSeen seen{box->icon(), box->windowTitle().toStdString(), box->text().toStdString(), box->parentWidget(),
               shown_text(box->text(), box->textFormat()).toStdString()};
  box->buttons().front()->click();
  return seen;
}

class ScriptedUser {
 public:
  // After `bound` the user gives up: every modal window is rejected, so a broken flow fails with the
  // step it stuck at instead of hanging.
  explicit ScriptedUser(std::vector<UserStep> steps = {}, std::chrono::milliseconds bound = std::chrono::seconds(60))
      : steps_(std::move(steps)) {
    QObject::connect(&poll_, &QTimer::timeout, &context_, [this] { poll(); });
    poll_.start(5);
    watchdog_.setSingleShot(true);
    QObject::connect(&watchdog_, &QTimer::timeout, &context_, [this] { give_up(); });
    watchdog_.start(bound);
  }
  ScriptedUser(const ScriptedUser&) = delete;
  ScriptedUser& operator=(const ScriptedUser&) = delete;

  ScriptedUser& then(UserStep step) {
    steps_.push_back(std::move(step));
    return *this;
  }

  // When the active modal window is a W (and `ready` holds for it), act on it.
  template <class W>
  ScriptedUser& on(std::function<void(W*)> act, std::function<bool(W*)> ready = {}) {
    return then({std::string("a modal ") + typeid(W).name(),
                 [ready] {
                   W* window = active_modal<W>();
                   return window && (!ready || ready(window));
                 },
                 [act] {
                   if (W* window = active_modal<W>()) act(window);
                 }});
  }

  // When a message box is the active modal window: note what it says, run `while_open`, close it.
  ScriptedUser& on_box(BoxSeen* seen, std::function<void()> while_open = {}) {
    return on<QMessageBox>([seen, while_open](QMessageBox* box) {
      if (while_open) while_open();
      *seen = read_and_close(box);
    });
  }

  // From now on every new modal window that the next step is not ready for is answered: `handler`
  // gets it first; otherwise a message box goes into `boxes` and is closed with its first button,
  // and any other window is closed. Windows the handler took or that were closed count as others.
  ScriptedUser& answer_other_modals(ModalHandler handler = {}) {
    answer_others_ = true;
    handler_ = std::move(handler);
    return *this;
  }

  // Giving up also stops the main loop, so that a program run returns. Not for a dialog's own loop
  // alone: once stopped, the main thread's next dialog would not open.
  ScriptedUser& quit_main_loop_when_giving_up() {
    quit_when_giving_up_ = true;
    return *this;
  }

  std::vector<BoxSeen> boxes;  // answered by answer_other_modals
  int other_modals = 0;

  bool done() const { return next_ == steps_.size() && !acting_; }
  bool timed_out() const { return timed_out_; }
  // The step the user was still waiting for, or "" when every step acted.
  std::string waiting_for() const { return next_ < steps_.size() ? steps_[next_].name : std::string(); }
  // What was on the screen when the user gave up: the modal window's class, title and texts.
  std::string screen_when_given_up() const { return screen_; }

 private:
  void poll() {
    if (timed_out_) return;
    if (!acting_ && next_ < steps_.size() && steps_[next_].ready()) {
      acting_ = true;
      auto act = steps_[next_++].act;
      QTimer::singleShot(0, &context_, [this, act] {
        acting_ = false;  // before acting: the action may run a modal loop for a long time
        act();
      });
      return;
    }
    if (answer_others_) answer_new_modal();
  }

  void answer_new_modal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    for (const auto& answered : answered_)
      if (answered == modal) return;  // closing; its exec() has not returned yet
    answered_.emplace_back(modal);
    if (handler_ && handler_(modal)) {
      ++other_modals;
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes.push_back(read_and_close(box));
    } else {
      ++other_modals;
      modal->close();
    }
  }

  void give_up() {
    timed_out_ = true;
    if (QWidget* modal = QApplication::activeModalWidget()) {
      screen_ = std::string(modal->metaObject()->className()) + " \"" + modal->windowTitle().toStdString() + "\"";
      for (const QLabel* label : modal->findChildren<QLabel*>())
        if (!label->text().isEmpty()) screen_ += " | " + label->text().toStdString();
    } else {
      screen_ = "no modal window";
    }
    for (int i = 0; i < 20; ++i) {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) break;
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(QDialog::Rejected);
      modal->hide();
    }
    if (quit_when_giving_up_) QCoreApplication::quit();
  }

  std::vector<UserStep> steps_;
  std::size_t next_ = 0;
  bool acting_ = false;
  bool timed_out_ = false;
  bool answer_others_ = false;
  bool quit_when_giving_up_ = false;
  ModalHandler handler_;
  std::vector<QPointer<QWidget>> answered_;
  std::string screen_;
  QObject context_;  // owns the queued actions: none runs once the user is gone
  QTimer poll_, watchdog_;
};

}  // namespace corvala::testing
