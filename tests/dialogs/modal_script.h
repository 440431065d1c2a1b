#pragma once
// Drives modal windows while a constructor that runs exec() blocks the test: each step waits until its
// condition holds, then acts. A watchdog closes every modal window if the dialog is still open after a
// generous bound, so a broken test fails instead of hanging.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace corvala::testing {

inline QPushButton* find_button(QWidget* window, const QString& text) {
  for (QPushButton* button : window->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  ADD_FAILURE() << "no button \"" << text.toStdString() << "\"";
  return nullptr;
}

// Clicks from the event loop rather than from inside a script step, so a modal window the click opens
// runs its own loop while the script keeps polling.
inline void click_later(QAbstractButton* button) {
  if (button) QTimer::singleShot(0, button, [button] { button->click(); });
}

struct BoxSeen {
  std::string title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QWidget* parent = nullptr;
};

class ModalScript {
 public:
  explicit ModalScript(int bound_ms = 30000) {
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout, [this] { step(); });
    poll_.start();
    watchdog_.setSingleShot(true);
    QObject::connect(&watchdog_, &QTimer::timeout, [this] { give_up(); });
    watchdog_.start(bound_ms);
  }

  ModalScript& when(std::function<bool()> condition, std::function<void()> action) {
    steps_.emplace_back(std::move(condition), std::move(action));
    return *this;
  }

  // When the active modal window is a W (and `ready` holds for it), act on it.
  template <class W>
  ModalScript& on(std::function<void(W*)> action, std::function<bool(W*)> ready = {}) {
    return when(
        [ready] {
          auto* window = dynamic_cast<W*>(QApplication::activeModalWidget());
          return window && (!ready || ready(window));
        },
        [action] { action(dynamic_cast<W*>(QApplication::activeModalWidget())); });
  }

  // When a message box is the active modal window: record it, run `while_open`, close it with its button.
  ModalScript& on_box(BoxSeen* seen, std::function<void()> while_open = {}) {
    return on<QMessageBox>([seen, while_open](QMessageBox* box) {
      *seen = {box->windowTitle().toStdString(), box->text().toStdString(), box->icon(), box->parentWidget()};
      if (while_open) while_open();
      box->buttons().front()->click();
    });
  }

  bool done() const { return steps_.empty(); }
  size_t steps_left() const { return steps_.size(); }

 private:
  void step() {
    if (steps_.empty() || busy_) return;
    busy_ = true;
    auto [condition, action] = steps_.front();
    if (condition()) {
      steps_.pop_front();
      action();
    }
    busy_ = false;
  }

  void give_up() {
    ADD_FAILURE() << "a modal window was still open after the bound; " << steps_.size() << " step(s) left";
    steps_.clear();
    for (int i = 0; i < 10; ++i) {
      QWidget* window = QApplication::activeModalWidget();
      if (!window) break;
      window->close();
      window->hide();
    }
  }

  QTimer poll_, watchdog_;
  std::deque<std::pair<std::function<bool()>, std::function<void()>>> steps_;
  bool busy_ = false;
};

}  // namespace corvala::testing
