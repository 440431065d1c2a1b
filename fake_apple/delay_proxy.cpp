/*
 * Relays TCP connections through two threads each, one per direction, that hold every chunk until
 * its due time. The acceptor thread takes a client, connects to the real server and starts the
 * pair as a Link; it also discards Links whose threads have both ended. Only that thread touches
 * links_ until the destructor has joined it. stopping_ ends all pumps, while a Link's broken flag
 * ends just its own two.
 */
#include "fake_apple/delay_proxy.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "fake_apple/sockets.h"

namespace corvala::testing {
namespace {

using Clock = std::chrono::steady_clock;
using detail::close_socket;

// The longest a relay thread waits before it looks at the clock and the stop flag again.
constexpr std::chrono::milliseconds kTick(5);
// The proxy takes the fake's port on the first of these that has it free.
constexpr int kFirstAddress = 2;
constexpr int kLastAddress = 30;

struct Held {
  Clock::time_point due;
  std::string bytes;
  bool end = false;  // the sender's end, passed on as one
};

}  // namespace

struct DelayProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> broken{false};
  std::atomic<int> running{2};
  std::thread up, down;

  // Shutting the sockets down first wakes a thread still blocked on them. They are closed only
  // after the joins, so a pump can't use a descriptor number that has been reused.
  ~Link() {
    detail::shut_down_socket(client);
    detail::shut_down_socket(server);
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    close_socket(client);
    close_socket(server);
  }
};

namespace {

// Moves bytes one way, each chunk `delay` after it arrived, and never before not_before + delay.
void pump(int from, int to, Clock::time_point not_before, std::chrono::milliseconds delay,
          const std::atomic<bool>& stopping, std::atomic<bool>& broken) {
  std::deque<Held> held;
  std::size_t held_bytes = 0;
  bool read_end = false;
  char buffer[16384];
  while (!stopping && !broken) {
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      Held& chunk = held.front();
      if (chunk.end) {
        detail::end_sending(to);
        return;
      }
      if (!detail::send_all(to, chunk.bytes)) {
        broken = true;
        return;
      }
      held_bytes -= chunk.bytes.size();
      held.pop_front();
    }
    auto wait = kTick;
    // Rounded up so the pump doesn't wake just before the chunk is due: 0.3 ms left becomes 1 ms.
    // An overdue chunk gives a negative wait, which is raised to 0 below.
    if (!held.empty())
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(held.front().due - Clock::now()));
    wait = std::max(wait, std::chrono::milliseconds(0));
    // With the queue full, unread bytes pile up in the socket until TCP holds the sender back.
    // After the end, the socket would stay readable and the loop would spin without this sleep.
    if (read_end || held_bytes >= DelayProxy::kMaxQueued) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    if (!detail::readable_within(from, wait)) continue;
    const long got = detail::receive_some(from, buffer, sizeof buffer);
    // With a delay of 25 ms and not_before at 50 ms, bytes read at 1 ms are due at 75 ms, and
    // bytes read at 60 ms at 85 ms. Due times never decrease, so the front chunk is the earliest.
    const Clock::time_point due = std::max(Clock::now(), not_before) + delay;
    if (got > 0) {
      held.push_back({due, std::string(buffer, static_cast<std::size_t>(got))});
      held_bytes += static_cast<std::size_t>(got);
    } else {
      // An end or a read error queues behind the data, so bytes already held are still delivered
      // first.
      held.push_back({due, {}, true});
      read_end = true;
    }
  }
}

}  // namespace

DelayProxy::DelayProxy(int port, std::chrono::milliseconds one_way) : port_(port), one_way_(one_way) {
  for (int host = kFirstAddress; host <= kLastAddress && listener_ < 0; ++host) {
    address_ = "127.0.0." + std::to_string(host);
    listener_ = detail::listen_on(address_.c_str(), port_);
  }
  if (listener_ < 0) throw std::runtime_error("delay proxy: port " + std::to_string(port_) + " taken on every address");
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayProxy::~DelayProxy() {
  stopping_ = true;
  acceptor_.join();
  links_.clear();  // each cuts its connection and joins its threads
  close_socket(listener_);
}

web::Endpoints DelayProxy::endpoints_for(web::Endpoints endpoints) const {
  for (std::string& entry : endpoints.resolve) entry = entry.substr(0, entry.rfind(':') + 1) + address_;
  return endpoints;
}

void DelayProxy::accept_loop() {
  while (!stopping_) {
    std::erase_if(links_, [](const std::unique_ptr<Link>& link) { return link->running == 0; });
    if (!detail::readable_within(listener_, std::chrono::milliseconds(20))) continue;
    const int client = detail::accept_from(listener_);
    if (client < 0) continue;
    relay(client);
  }
}

void DelayProxy::relay(int client) {
  const Clock::time_point accepted_at = Clock::now();
  if (static_cast<int>(links_.size()) >= kMaxConnections) return close_socket(client);
  const int server = detail::connect_to("127.0.0.1", port_);
  if (server < 0) return close_socket(client);
  detail::send_without_delay(client);
  detail::send_without_delay(server);
  ++accepted_;
  auto link = std::make_unique<Link>();
  link->client = client;
  link->server = server;
  Link* raw = link.get();
  const auto run = [this, raw](int from, int to, Clock::time_point not_before) {
    pump(from, to, not_before, one_way_, stopping_, raw->broken);
    // The last use of raw: the Link is discarded at zero at the earliest, and its destructor joins
    // this thread.
    --raw->running;
  };
  // The client's first bytes leave when its connect would have ended: one round trip after it began.
  link->up = std::thread(run, client, server, accepted_at + 2 * one_way_);
  link->down = std::thread(run, server, client, accepted_at);
  links_.push_back(std::move(link));
}

}  // namespace corvala::testing
