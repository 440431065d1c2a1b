#include "storage/secret_service/shared_connections.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvala::secret_service {
namespace {

// One connection serves a process that uses the keyring from one thread at a time; a second covers
// a thread that came while another waited on a person.
constexpr size_t kKeptConnections = 2;

std::mutex kept_mutex;
std::vector<std::unique_ptr<Connection>> kept;

std::unique_ptr<Connection> take_kept() {
  std::unique_ptr<Connection> connection;
  {
    const std::lock_guard lock(kept_mutex);
    while (!connection && !kept.empty()) {
      connection = std::move(kept.back());
      kept.pop_back();
      if (!connection->still_serves()) connection.reset();
    }
  }
  // A new one costs a key exchange: made outside the lock.
  return connection ? std::move(connection) : std::make_unique<Connection>();
}

void keep(std::unique_ptr<Connection> connection) {
  const std::lock_guard lock(kept_mutex);
  if (kept.size() < kKeptConnections) kept.push_back(std::move(connection));
}

// The connection for a second run: the same one with a new session while its service still serves
// (the first session's key exchange may have gone wrong), else none, and the caller opens another.
std::unique_ptr<Connection> for_another_run(std::unique_ptr<Connection> connection) {
  if (!connection || !connection->still_serves()) return nullptr;
  try {
    connection->renew_session(Transfer());
  } catch (const Failure&) {
    return nullptr;
  }
  return connection;
}

}  // namespace

void with_connection(const std::function<void(Connection&)>& use) {
  std::unique_ptr<Connection> connection;
  for (int run = 1;; ++run) {
    try {
      if (run == 1) connection = take_kept();
      if (!connection) connection = std::make_unique<Connection>();
      use(*connection);
    } catch (const PersonsAnswer&) {
      if (connection) keep(std::move(connection));
      throw;
    } catch (const Unanswered&) {
      throw;
    } catch (const Failure&) {
      if (run == 2) throw;
      connection = for_another_run(std::move(connection));
      continue;
    }
    keep(std::move(connection));
    return;
  }
}

}  // namespace corvala::secret_service
