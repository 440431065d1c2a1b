#pragma once
// Knows the sockets of the server's open TLS connections, so that stopping the fake can cut them
// at once ("network gone") instead of letting keep-alive connections live on for seconds, and
// numbers the connections, so the exchange log can tell a fresh connection from a reused one, and
// remembers which connections a 421 condemned as misdirected. Every connection sends without delay
// (TCP_NODELAY), as a real server's answers do.
#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace corvala::testing::detail {

class ConnectionTracker {
 public:
  ConnectionTracker() = default;
  ConnectionTracker(const ConnectionTracker&) = delete;
  ConnectionTracker& operator=(const ConnectionTracker&) = delete;

  // Watches every connection of this TLS context from its handshake until SSL_free.
  // The tracker must outlive the context's connections.
  void attach(SSL_CTX* context);
  void open();     // connections are welcome (again)
  void cut_all();  // shuts down every open connection, and any that starts from now on
  void close_open();  // shuts down every open connection; new ones are served

  struct Use {
    std::uint64_t connection = 0;  // serial number, 1 for the first connection ever
    bool first = true;             // the first request on it
    bool misdirected = false;      // an earlier request on it was answered a misdirected 421
  };
  // Called once per request with the connection it came on.
  Use note_request(const SSL* ssl);
  // Every later request on this connection is to be answered 421 again.
  void mark_misdirected(const SSL* ssl);

 private:
  static void on_info(const SSL* ssl, int where, int ret);
  static void on_free(void* parent, void* ptr, CRYPTO_EX_DATA* data, int index, long argl, void* argp);
  void add(const SSL* ssl, int fd);
  void remove(const SSL* ssl);

  struct Connection {
    int fd;
    std::uint64_t serial;
    int requests = 0;
    bool misdirected = false;
  };
  std::mutex mutex_;
  std::map<const SSL*, Connection> connections_;
  std::uint64_t last_serial_ = 0;
  bool cut_ = false;
};

}  // namespace corvala::testing::detail
