// The fake over real HTTPS: a connection that got a misdirected 421 stays misdirected.
#include "fake_apple/tests/https_fixture.h"

namespace corvala::testing {
namespace {

TEST_F(FakeICloudHttps, MisdirectedConnectionIsRefusedAgain) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.devices = {{.id = "d1"}};
  fake.enrol(alice);
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};
  struct Row {
    const char* name;
    Endpoint first;  // gets the scripted 421
    const char* call;
  };
  const Row rows[] = {{"playSound", Endpoint::play_sound, "playSound"},
                      {"initClient", Endpoint::init_client, "initClient"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Browser browser(endpoints);
    ASSERT_EQ(open_web_session(browser, endpoints).status, 200);
    const std::string fmip = fake.fmip_url();
    ASSERT_EQ(find_my(browser, endpoints, fmip, "initClient", list_body(true)).status, 200);
    fake.add_fault({.endpoint = row.first, .status = 421});
    fake.add_fault({.endpoint = Endpoint::play_sound, .status = 450});  // left for a later connection
    fake.reset_counters();
    const json first_body = row.first == Endpoint::play_sound ? ring : list_body(true);
    EXPECT_EQ(find_my(browser, endpoints, fmip, row.call, first_body).status, 421);
    // The same connection: every endpoint answers 421, and no fault is used up.
    EXPECT_EQ(find_my(browser, endpoints, fmip, "initClient", list_body(true)).status, 421);
    EXPECT_EQ(find_my(browser, endpoints, fmip, "playSound", ring).status, 421);
    auto log = fake.exchanges();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].misdirected_again);
    for (std::size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i].connection, log[0].connection);
      EXPECT_TRUE(log[i].misdirected_again);
      EXPECT_EQ(log[i].status, 421);
    }
    // A new connection is answered as usual: the queued 450, then the ring.
    Browser other(endpoints);
    ASSERT_EQ(open_web_session(other, endpoints).status, 200);
    EXPECT_EQ(find_my(other, endpoints, fmip, "playSound", ring).status, 450);
    EXPECT_EQ(find_my(other, endpoints, fmip, "playSound", ring).status, 200);
    log = fake.exchanges();
    EXPECT_NE(log.back().connection, log[0].connection);
    EXPECT_FALSE(log.back().misdirected_again);
  }

  // A 421 for an expired web session, or a scripted one from setup, says nothing about the connection.
  Browser browser(endpoints);
  ASSERT_EQ(open_web_session(browser, endpoints).status, 200);
  ASSERT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 200);
  fake.expire_web_cookies();
  fake.add_fault({.endpoint = Endpoint::validate, .status = 421});
  fake.reset_counters();
  EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 421);
  EXPECT_EQ(browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status, 421);
  ASSERT_EQ(open_web_session(browser, endpoints).status, 200);
  EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "playSound", ring).status, 200);
  const auto log = fake.exchanges();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front().connection, log.back().connection);
  const auto setup_after = std::find_if(log.begin() + 2, log.end(), [](const Exchange& e) {
    return e.endpoint == Endpoint::account_login;
  });
  ASSERT_NE(setup_after, log.end());
  EXPECT_EQ(setup_after->connection, log[1].connection);  // the validate's connection, reused
  for (const Exchange& exchange : log) EXPECT_FALSE(exchange.misdirected_again);
}

}  // namespace
}  // namespace corvala::testing
