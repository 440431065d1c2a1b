/*
 * Runs each body on a thread of its own and keeps a list entry per thread until it is joined, by a
 * later start once it has finished or by join_all.
 */
#include "app/worker_threads.h"

#include <exception>
#include <iostream>

namespace corvala {

void WorkerThreads::start(std::function<void()> body) {
  std::lock_guard guard(mutex_);
  join_finished();
  // The thread keeps a reference to its entry, which stays valid because list nodes do not move
  // when others are erased or join_all swaps the list.
  auto& worker = workers_.emplace_back();
  ++running_;
  worker.thread = std::thread([this, &worker, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::cerr << "corvala: worker: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "corvala: worker: unknown failure\n";
    }
    std::lock_guard done(mutex_);
    worker.finished = true;
    --running_;
    changed_.notify_all();
  });
}

bool WorkerThreads::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, limit, [this] { return running_ == 0; });
}

bool WorkerThreads::all_finished() const {
  std::lock_guard guard(mutex_);
  return running_ == 0;
}

void WorkerThreads::join_all() {
  std::list<Worker> all;
  {
    std::lock_guard guard(mutex_);
    all.swap(workers_);
  }
  // Outside the lock, since an unfinished worker needs the mutex to mark itself finished.
  for (auto& worker : all) worker.thread.join();
}

// Called with mutex_ held. The finished flag is set under the same mutex, so a worker seen as
// finished no longer needs it and the join cannot deadlock.
void WorkerThreads::join_finished() {
  // A finished worker has left its body; join only waits for the thread's last instructions.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace corvala
