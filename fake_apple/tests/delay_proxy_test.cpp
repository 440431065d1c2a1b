// The slow link in front of the fake: bytes pass unchanged both ways, a new connection pays for its
// connect and its TLS handshake, a reused one only for the request, and the fake's closing of idle
// connections reaches the client through it.
#include <chrono>
#include <memory>

#include "fake_apple/delay_proxy.h"
#include "fake_apple/tests/https_fixture.h"

namespace corvala::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kOneWay(40);
constexpr milliseconds kRoundTrip = 2 * kOneWay;
// The proxy never delivers early; the clock's rounding may show a millisecond less.
constexpr milliseconds kSlack(2);

class DelayProxyTest : public ::testing::Test {
 protected:
  FakeICloud fake;
  std::unique_ptr<DelayProxy> proxy = std::make_unique<DelayProxy>(fake.port(), kOneWay);
  web::Endpoints through = proxy->endpoints_for(fake.endpoints());

  // A request the fake answers with a body of its own (the SRP challenge), timed.
  struct Timed {
    Reply reply;
    milliseconds took;
  };
  Timed sign_in_init(Browser& browser) {
    Idmsa idmsa(browser, through);
    const auto start = Clock::now();
    Reply reply = idmsa.init();
    return {std::move(reply), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
  }
};

TEST_F(DelayProxyTest, NewConnectionPaysConnectHandshakeAndRequestReusedOnlyTheRequest) {
  fake.enrol({.apple_id = std::string(kName), .password = "pw"});
  Browser browser(through);

  const Timed first = sign_in_init(browser);
  ASSERT_EQ(first.reply.code, CURLE_OK);
  EXPECT_EQ(first.reply.status, 200);
  EXPECT_TRUE(first.reply.parsed().contains("b")) << "the answer did not come through whole";
  EXPECT_GE(first.took, 3 * kRoundTrip - kSlack);  // TCP, TLS 1.3, the request

  const Timed second = sign_in_init(browser);
  ASSERT_EQ(second.reply.code, CURLE_OK);
  EXPECT_EQ(second.reply.status, 200);
  EXPECT_GE(second.took, kRoundTrip - kSlack);
  EXPECT_LT(second.took, first.took) << "the reused connection paid for a new one";

  EXPECT_EQ(proxy->connections(), 1);
  EXPECT_FALSE(fake.exchanges().back().new_connection);
}

TEST_F(DelayProxyTest, IdleConnectionsTheFakeClosesAreOpenedAgain) {
  Browser browser(through);
  ASSERT_EQ(browser.send("GET", through.home + "/").code, CURLE_OK);

  fake.close_idle_connections();
  // The close reaches the client one way later.
  std::this_thread::sleep_for(kRoundTrip * 3);

  const Reply again = browser.send("GET", through.home + "/");
  ASSERT_EQ(again.code, CURLE_OK);
  EXPECT_TRUE(fake.exchanges().back().new_connection);
  EXPECT_EQ(proxy->connections(), 2);
}

TEST_F(DelayProxyTest, EndsItsConnectionsWhenDestroyed) {
  Browser browser(through);
  ASSERT_EQ(browser.send("GET", through.home + "/").code, CURLE_OK);  // a kept-alive connection

  proxy.reset();

  const Reply after = browser.send("GET", through.home + "/");
  EXPECT_NE(after.code, CURLE_OK) << "a request still passed a proxy that is gone";
}

}  // namespace
}  // namespace corvala::testing
