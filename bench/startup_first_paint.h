#pragma once
// For the start-up probes: tells the benchmark through standard output when a window has been
// painted for the first time, then ends the process at once.
#include <cstdlib>

#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QWidget>

#include <unistd.h>

namespace corvala::bench {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QWidget* window) : window_(window) { window->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Paint) {
      window_->removeEventFilter(this);
      // Queued: runs once this paint has been drawn and flushed.
      QMetaObject::invokeMethod(
          window_, [] {
            const char done = '\n';
            (void)!write(1, &done, 1);
            std::_Exit(0);
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QWidget* window_;
};

}  // namespace corvala::bench
