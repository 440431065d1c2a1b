#pragma once
// For the start-up probes: marks the phases of a start (time since boot on the monotonic clock and
// the peak resident memory so far), tells the benchmark through standard output when a window has
// been painted for the first time, then sends the marks and ends the process at once.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QWidget>

namespace corvala::bench {

struct Mark {
  std::string name;
  long long monotonic_ns = 0;
  long peak_kib = 0;
};

inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Shared libraries mapped into the process right now.
inline int mapped_libraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libraries.insert(line.substr(slash));
  }
  return static_cast<int>(libraries.size());
}

inline std::vector<Mark>& marks() {
  static std::vector<Mark> all;
  return all;
}

// Marks may come from the thread that loads the configuration too.
inline std::mutex& marks_mutex() {
  static std::mutex mutex;
  return mutex;
}

inline void mark(const char* name) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long peak = peak_rss_kib();
  const std::lock_guard guard(marks_mutex());
  marks().push_back({name, now.tv_sec * 1'000'000'000LL + now.tv_nsec, peak});
}

// Standard output after the paint byte: one line per mark ("mark NAME NS KIB"), then "libraries N"
// and whatever `extra` adds.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QWidget* window, std::string (*extra)(QWidget*) = nullptr) : window_(window), extra_(extra) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Paint) {
      window_->removeEventFilter(this);
      // Queued: runs once this paint has been drawn and flushed.
      QMetaObject::invokeMethod(
          window_,
          [this] {
            const char done = '\n';
            (void)!write(1, &done, 1);
            mark("painted");
            std::string report;
            const std::lock_guard guard(marks_mutex());
            for (const Mark& m : marks())
              report += "mark " + m.name + ' ' + std::to_string(m.monotonic_ns) + ' ' + std::to_string(m.peak_kib) + '\n';
            report += "libraries " + std::to_string(mapped_libraries()) + '\n';
            if (extra_) report += extra_(window_);
            (void)!write(1, report.data(), report.size());
            std::_Exit(0);
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QWidget* window_;
  std::string (*extra_)(QWidget*);
};

}  // namespace corvala::bench
