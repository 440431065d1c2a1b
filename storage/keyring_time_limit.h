#pragma once
#include <chrono>
#include <optional>

namespace corvala {

// Bounds the time that this thread's calls to the keyring take together while the object lives: a
// call that would wait past the end gives up as a keyring that does not answer, and later calls give
// up at once. An inner limit cannot reach past an outer one. Where the platform's data protection
// asks nothing that may hang (Windows), it bounds nothing.
class KeyringTimeLimit {
 public:
  explicit KeyringTimeLimit(std::chrono::milliseconds limit);
  ~KeyringTimeLimit();
  KeyringTimeLimit(const KeyringTimeLimit&) = delete;
  KeyringTimeLimit& operator=(const KeyringTimeLimit&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

}  // namespace corvala
