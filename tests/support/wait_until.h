#pragma once
#include <chrono>
#include <thread>

namespace corvala::test {

// Polls done every 10 ms until it holds or limit has passed; says whether it held.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvala::test
