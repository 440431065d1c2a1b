#pragma once
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QEvent>
#include <QMetaObject>
#include <QObject>

#if defined(__SANITIZE_THREAD__)
#define CORVALA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVALA_THREAD_SANITIZER 1
#endif
#endif

namespace corvala {

// How workers reach the UI thread: post a piece of work, or "show and wait" for its result.
// After close() nothing posted runs any more and every waiting worker is released with none,
// so a worker can never hang on a UI that has stopped.
class UiBridge {
 public:
  explicit UiBridge(QObject* ui_context) : context_(ui_context) {
#ifdef CORVALA_THREAD_SANITIZER
    context_->installEventFilter(&hand_over_);
#endif
  }

  // Any thread: queue work on the UI thread and go on.
  void post(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    QMetaObject::invokeMethod(
        context_,
        [this, work = std::move(work)] {
          if (!is_closed()) work();
        },
        Qt::QueuedConnection);
  }

  // Worker thread: run work on the UI thread and wait for its result; none when the UI closed first.
  // An exception thrown by work is rethrown here.
  template <class T>
  std::optional<T> show_and_wait(std::function<T()> work) {
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto result = promise->get_future();
    {
      std::lock_guard guard(mutex_);
      if (closed_) return std::nullopt;
      const auto id = next_id_++;
      waiters_.emplace(id, [promise] { promise->set_value(std::nullopt); });
      QMetaObject::invokeMethod(
          context_,
          [this, id, promise, work = std::move(work)] {
            if (!claim(id)) return;  // released by close() already
            try {
              promise->set_value(work());
            } catch (...) {
              promise->set_exception(std::current_exception());
            }
          },
          Qt::QueuedConnection);
    }
    return result.get();
  }

  // UI thread, when the main loop has stopped.
  void close() {
    std::map<std::uint64_t, std::function<void()>> waiting;
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      waiting.swap(waiters_);
    }
    for (auto& [id, release] : waiting) release();
  }

  // Workers waiting for the UI thread right now.
  std::size_t waiting() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
  }

  bool is_closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
  }

 private:
  bool claim(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    return waiters_.erase(id) == 1;
  }

#ifdef CORVALA_THREAD_SANITIZER
  // Work is posted under mutex_, but Qt queues it under a lock of its own that ThreadSanitizer cannot
  // see in the uninstrumented Qt library, so the UI thread's first reads of the posted work would
  // look unordered. Taking mutex_ before Qt delivers any event to the context makes the hand-over
  // visible. Only in ThreadSanitizer builds: elsewhere Qt's lock does the same unseen.
  class HandOverSeen : public QObject {
   public:
    explicit HandOverSeen(std::mutex& mutex) : mutex_(mutex) {}
    bool eventFilter(QObject*, QEvent*) override {
      const std::lock_guard guard(mutex_);
      return false;
    }

   private:
    std::mutex& mutex_;
  };
#endif

  QObject* context_;
  mutable std::mutex mutex_;
#ifdef CORVALA_THREAD_SANITIZER
  HandOverSeen hand_over_{mutex_};
#endif
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

}  // namespace corvala
