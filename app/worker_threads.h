#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace corvala {

// The play-request workers. They are joined, never detached, so none can outlive the App that
// started them; the bounded wait lets shutdown give them a moment without hanging on them.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join_all(); }

  void start(std::function<void()> body);
  // True when every worker has finished within the limit.
  bool wait_for(std::chrono::milliseconds limit);
  bool all_finished() const;
  void join_all();

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void join_finished();  // caller holds mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
  int running_ = 0;
};

}  // namespace corvala
