#include "fake_apple/connection_tracker.h"

#include "fake_apple/sockets.h"

namespace corvala::testing::detail {
namespace {

// The free callback runs in SSL_free, before the server closes the socket, so a listed socket
// is always still open (its number cannot have been reused).
int connection_index(CRYPTO_EX_free* free_function) {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_function);
  return index;
}

int context_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

void ConnectionTracker::attach(SSL_CTX* context) {
  connection_index(&ConnectionTracker::on_free);
  SSL_CTX_set_ex_data(context, context_index(), this);
  SSL_CTX_set_info_callback(context, &ConnectionTracker::on_info);
}

void ConnectionTracker::open() {
  std::lock_guard lock(mutex_);
  cut_ = false;
}

void ConnectionTracker::cut_all() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  for (const auto& [ssl, connection] : connections_) shut_down_socket(connection.fd);
}

void ConnectionTracker::close_open() {
  std::lock_guard lock(mutex_);
  for (const auto& [ssl, connection] : connections_) shut_down_socket(connection.fd);
}

ConnectionTracker::Use ConnectionTracker::note_request(const SSL* ssl) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(ssl);
  if (it == connections_.end()) return {};
  return {it->second.serial, ++it->second.requests == 1, it->second.misdirected};
}

void ConnectionTracker::mark_misdirected(const SSL* ssl) {
  std::lock_guard lock(mutex_);
  if (const auto it = connections_.find(ssl); it != connections_.end()) it->second.misdirected = true;
}

void ConnectionTracker::add(const SSL* ssl, int fd) {
  std::lock_guard lock(mutex_);
  connections_[ssl] = Connection{fd, ++last_serial_};
  // cpp-httplib writes an answer's head and body apart; without this the body would wait for the
  // client's delayed ACK (some 40 ms), a wait no real server adds.
  send_without_delay(fd);
  if (cut_) shut_down_socket(fd);
}

void ConnectionTracker::remove(const SSL* ssl) {
  std::lock_guard lock(mutex_);
  connections_.erase(ssl);
}

void ConnectionTracker::on_info(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  const int index = connection_index(&ConnectionTracker::on_free);
  if (SSL_get_ex_data(ssl, index) != nullptr) return;  // a renegotiation
  auto* tracker = static_cast<ConnectionTracker*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
  if (!tracker) return;
  SSL_set_ex_data(const_cast<SSL*>(ssl), index, tracker);
  const int fd = SSL_get_fd(ssl);
  if (fd >= 0) tracker->add(ssl, fd);
}

void ConnectionTracker::on_free(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // Called for every SSL object in the process; only ours carry the tracker.
  if (ptr) static_cast<ConnectionTracker*>(ptr)->remove(static_cast<const SSL*>(parent));
}

}  // namespace corvala::testing::detail
