#pragma once
// The socket calls the fake and its delay proxy make themselves; each platform spells them
// differently. Sockets are ints here, as cpp-httplib hands them over.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvala::testing::detail {

// Ends both directions of an open connection at once, as a dropped network would.
void shut_down_socket(int socket);

// Lets a restarted fake bind its old port again while the last connections still linger, and
// nothing more: no second server may share the port.
void allow_quick_rebind(int socket);

// Sends each write at once: a real server's answer does not wait for the client's delayed ACK.
void send_without_delay(int socket);

// Plain TCP on the loopback network, for the delay proxy. Failures give -1 or false.
int listen_on(const char* address, int port);  // listening, with allow_quick_rebind
int accept_from(int listener);
int connect_to(const char* address, int port);
// True when the socket has bytes (or its end) to read within the timeout.
bool readable_within(int socket, std::chrono::milliseconds timeout);
// Bytes read, 0 at the peer's end, negative on failure.
long receive_some(int socket, char* buffer, std::size_t size);
bool send_all(int socket, std::string_view bytes);
void end_sending(int socket);  // the peer reads its end; it may still send
void close_socket(int socket);

}  // namespace corvala::testing::detail
