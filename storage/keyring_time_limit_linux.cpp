/*
 * Nests time limits through one deadline per thread: the constructor saves the outer deadline and
 * sets its own, and the destructor restores the saved one.
 */
#include "storage/keyring_time_limit.h"

#include <algorithm>

#include "storage/secret_service/client.h"

namespace corvala {

KeyringTimeLimit::KeyringTimeLimit(std::chrono::milliseconds limit) : outer_(secret_service::thread_deadline()) {
  auto end = std::chrono::steady_clock::now() + limit;
  // With 5 seconds left outside, an inner limit of 20 also ends after 5.
  if (outer_) end = std::min(end, *outer_);
  secret_service::set_thread_deadline(end);
}

KeyringTimeLimit::~KeyringTimeLimit() { secret_service::set_thread_deadline(outer_); }

}  // namespace corvala
