// The fake over real HTTPS: what accountLogin and the code request may refuse.
#include "fake_apple/tests/https_fixture.h"

namespace corvala::testing {
namespace {

// The global setup host answers with the domain to use instead of a web session, in four forms.
// Browser does not follow redirects, so the 302 rows show their own status, body and headers.
TEST_F(FakeICloudHttps, RegionAnswersForAChinaAccount) {
  FakeAccount li = account(SrpProtocol::s2k, SecondFactor::none);
  li.china = true;
  fake.enrol(li);
  struct Row {
    RegionAnswer answer;
    int status;
    const char* domain;
    bool location;
  };
  const Row rows[] = {{RegionAnswer::domain_200, 200, "iCloud.com.cn", false},
                      {RegionAnswer::domain_302, 302, "iCloud.com.cn", false},
                      {RegionAnswer::domain_302_with_location, 302, "iCloud.com.cn", true},
                      {RegionAnswer::unknown_region_302, 302, "iCloud.example", false}};
  for (const Row& row : rows) {
    // Reads for example "iCloud.com.cn 302 + Location", which tells apart the two rows that share
    // domain and status.
    SCOPED_TRACE(row.domain + std::string(" ") + std::to_string(row.status) + (row.location ? " + Location" : ""));
    fake.set(&Switches::region_answer, row.answer);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
    // Comes after the sign-in, so the log for this row starts with the global accountLogin.
    fake.reset_counters();
    const Reply global = account_login(browser, endpoints, idmsa.session_token);
    EXPECT_EQ(global.status, row.status);
    // Compares the whole body, so an additional field would fail too.
    EXPECT_EQ(global.parsed(), (json{{"domainToUse", row.domain}}));
    // header() gives an empty string for a missing header, so the rows without a Location are
    // checked by the same line.
    EXPECT_EQ(global.header("location"), row.location ? endpoints.home_cn + "/" : "");
    // No cookie means that the global host opened no web session.
    EXPECT_TRUE(global.header("set-cookie").empty());
    // The China setup host signs the same token in whatever the global host answered.
    EXPECT_EQ(account_login(browser, endpoints, idmsa.session_token, {}, /*china=*/true).status, 200);
    if (row.location) {
      // A client that followed the Location would show in the log with the home host's name.
      browser.send("GET", global.header("location"));
      const auto log = fake.exchanges();
      // The two accountLogin calls and the GET just sent, in that order. An automatically followed
      // redirect would add an entry and shift the rest.
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2].host, "www.icloud.test.cn");
    }
  }
}

// Each accountLogin here succeeds with 200, yet the session behind it may be worth less. The test
// reads the difference from the cookies, from the Find My and validate answers and from the log.
TEST_F(FakeICloudHttps, WebSessionGrants) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.devices = {{.id = "d1"}};
  // The same error text comes in two shapes: alone with a 421, and with "success": false under a
  // 200. A client that looks at the status alone would take the second for a success.
  const json missing_token_error = {{"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}};
  const json missing_token_body = {{"success", false}, {"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}};
  struct Row {
    WebSessionGrant grant;
    bool terms;
    std::vector<std::string> withheld;  // cookies accountLogin does not set
    int find_my;                        // initClient and playSound
    json find_my_body;                  // null: the device list
    int validate;
  };
  const Row rows[] = {
      {WebSessionGrant::full, false, {}, 200, nullptr, 200},
      {WebSessionGrant::no_web_token, false, {"X-APPLE-WEBAUTH-TOKEN"}, 421, missing_token_error, 421},
      {WebSessionGrant::token_refused, false, {}, 200, missing_token_body, 200},
      {WebSessionGrant::terms_partial, true,
       {"X-APPLE-WEBAUTH-TOKEN", "X-APPLE-WEBAUTH-VALIDATE", "X-APPLE-DS-WEB-SESSION-TOKEN"}, 421, missing_token_error,
       421},
  };
  // Set under every grant, so their presence says nothing about whether the session is whole.
  const std::vector<std::string> always = {"X-APPLE-WEBAUTH-USER", "X-APPLE-WEBAUTH-LOGIN", "X-APPLE-WEBAUTH-HSA-LOGIN",
                                           "X-APPLE-UNIQUE-CLIENT-ID"};
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.grant));
    // The flag is set before enrol, so the account the fake receives already has this row's terms
    // state.
    alice.terms_pending = row.terms;
    fake.enrol(alice);
    // Must come before the login, because a session keeps the grant that was in force when it was
    // made.
    fake.set(&Switches::web_session_grant, row.grant);
    Browser browser(endpoints);
    const Reply login = open_web_session(browser, endpoints);
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.parsed()["hsaTrustedBrowser"], true);
    EXPECT_EQ(login.parsed().contains("termsUpdateNeeded"), row.terms);
    auto cookies = browser.cookies();
    for (const std::string& name : always) EXPECT_EQ(cookies.count(name), 1u) << name;
    // These three depend on the grant. For no_web_token the first is missing and the other two are
    // there; token_refused withholds none of them, although its token is not accepted later.
    for (const char* name : {"X-APPLE-WEBAUTH-TOKEN", "X-APPLE-WEBAUTH-VALIDATE", "X-APPLE-DS-WEB-SESSION-TOKEN"}) {
      const bool withheld = std::count(row.withheld.begin(), row.withheld.end(), name) > 0;
      EXPECT_EQ(cookies.count(name), withheld ? 0u : 1u) << name;
    }

    fake.reset_counters();
    // A braced list is evaluated from left to right, so initClient is sent before playSound, and
    // both replies exist before the first check.
    for (const Reply& reply : {find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)),
                               find_my(browser, endpoints, fake.fmip_url(), "playSound", ring)}) {
      EXPECT_EQ(reply.status, row.find_my);
      if (row.find_my_body.is_null()) {
        EXPECT_EQ(ids_of(reply), std::vector<std::string>{"d1"});
      } else {
        EXPECT_EQ(reply.parsed(), row.find_my_body);
      }
    }
    EXPECT_EQ(browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status,
              row.validate);
    // token_refused counts as partial as well, even though its cookies are complete and its
    // answers carry a 200.
    const bool partial = row.grant != WebSessionGrant::full;
    for (const Exchange& exchange : fake.exchanges()) EXPECT_EQ(exchange.partial_session, partial);
    // The ring is logged with the status the client saw, so for token_refused it shows 200
    // although the body reported an error.
    EXPECT_EQ(fake.play_sound_calls().at(0).status, row.find_my);
    // Counts cannot be negative, so a sum of 0 proves that neither endpoint was called.
    EXPECT_EQ(fake.requests(Endpoint::get_terms) + fake.requests(Endpoint::repair_done), 0);

    // Sessions keep the grant they were made under; a new one after switching back is whole.
    fake.set(&Switches::web_session_grant, WebSessionGrant::full);
    // From here the first log entry belongs to the old browser and the last to the new one, which
    // the checks on front and back rely on.
    fake.reset_counters();
    // For no_web_token this is still 421 after the switch went back to full, while the new browser
    // below gets 200.
    EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, row.find_my);
    Browser later(endpoints);
    ASSERT_EQ(open_web_session(later, endpoints).status, 200);
    EXPECT_EQ(find_my(later, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 200);
    const auto log = fake.exchanges();
    // Fatal, because front() and back() must not be called on an empty log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().partial_session, partial);
    EXPECT_FALSE(log.back().partial_session);
  }
}

// Asks for a code from several starting states and checks when the request is refused. What
// matters for push_403_on_replayed_state is whether the state was issued before the last restart
// mark; always_403 refuses a clean start too.
TEST_F(FakeICloudHttps, CodeDeliveryRefusals) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  // The first run: a whole sign-in with the bootstrap page, trusted afterwards.
  Browser first_run(endpoints);
  // Lives through the whole loop: the rows below borrow its session id, scnt and trust token, and
  // the cookies of first_run.
  Idmsa stored(first_run, endpoints);
  ASSERT_EQ(stored.send("GET", authorize_query(endpoints)).status, 200);
  ASSERT_EQ(stored.sign_in(kVectors[0]).status, 409);
  ASSERT_EQ(stored.send("PUT", kDeviceCodePath).status, 202);
  ASSERT_EQ(stored.send("POST", kDeviceCodePath, device_code_body("123456")).status, 204);
  ASSERT_EQ(stored.send("GET", "/2sv/trust").status, 204);
  fake.expire_trust_tokens();  // the stored trust is no longer honoured: complete answers 409

  // What a row carries over: the first run's cookies, its session id with scnt, its trust token,
  // nothing, or cookies fetched after the restart mark.
  enum class Start { stored_cookies, stored_session_id, stored_trust_token, clean, cookies_after_restart };
  struct Row {
    const char* name;
    CodeDeliveryRefusal refusal;
    Start start;
    bool phone;
    int status;
  };
  using enum CodeDeliveryRefusal;
  const Row rows[] = {
      {"no refusal, stored cookies", none, Start::stored_cookies, false, 202},
      {"replayed: stored cookies", push_403_on_replayed_state, Start::stored_cookies, false, 403},
      {"replayed: stored session id", push_403_on_replayed_state, Start::stored_session_id, false, 403},
      {"replayed: stored trust token", push_403_on_replayed_state, Start::stored_trust_token, false, 403},
      {"replayed: SMS request", push_403_on_replayed_state, Start::stored_cookies, true, 403},
      {"replayed: clean start", push_403_on_replayed_state, Start::clean, false, 202},
      {"replayed: cookies issued after the restart", push_403_on_replayed_state, Start::cookies_after_restart, false,
       202},
      {"always: clean start", always_403, Start::clean, false, 403},
      {"always: SMS request", always_403, Start::clean, true, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(&Switches::code_delivery_refusal, row.refusal);
    // Marked for each row, before its first request. Rows that share first_run may renew its
    // cookies, and the new mark makes those count as old again for the next row.
    fake.mark_restart();  // each row is a new run of the program
    fake.reset_counters();
    Browser fresh(endpoints);
    // Only the stored_cookies rows use the old browser; the others start with an empty cookie
    // store.
    Browser& browser = row.start == Start::stored_cookies ? first_run : fresh;
    if (row.start == Start::cookies_after_restart) {
      // The temporary Idmsa takes its session id and scnt with it when it ends, so only the
      // cookies are left for the real sign-in.
      ASSERT_EQ(Idmsa(browser, endpoints).send("GET", authorize_query(endpoints)).status, 200);
    }
    Idmsa idmsa(browser, endpoints);
    // Brings the session over through headers alone, while the browser itself has no cookies.
    if (row.start == Start::stored_session_id) {
      idmsa.session_id = stored.session_id;
      idmsa.scnt = stored.scnt;
    }
    if (row.start == Start::stored_trust_token) idmsa.trust_token = stored.trust_token;
    // The sign-in page is skipped for a stored session id, because a reply with new session
    // headers would replace the values just copied in.
    if (row.start != Start::stored_session_id) {
      ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
    }
    // 409 holds even for the row that sends the trust token, since the tokens were expired above.
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    // The stored session has moved on in this row, so its newest scnt goes back to where a later
    // row would take it from.
    if (row.start == Start::stored_session_id) stored.scnt = idmsa.scnt;
    const Reply put = row.phone ? idmsa.send("PUT", "/verify/phone", phone_body().dump())
                                : idmsa.send("PUT", kDeviceCodePath);
    EXPECT_EQ(put.status, row.status);
    const bool refused = row.status == 403;
    if (refused) {
      EXPECT_EQ(put.parsed(), (json{{"statusCode", "403"}, {"error", "Forbidden"}}));
    }
    // A refusal brings a scnt as well, so the conversation can go on after the 403.
    EXPECT_FALSE(put.header("scnt").empty());
    EXPECT_EQ(fake.codes_pushed(), refused ? 0 : 1);
    const auto completes = fake.complete_calls();
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].trust_token_sent, row.start == Start::stored_trust_token);
    // Depends on the start alone, not on the refusal: the first row counts as replayed although it
    // gets its 202, and a clean start under always_403 is refused without being replayed.
    const bool replayed = row.start != Start::clean && row.start != Start::cookies_after_restart;
    EXPECT_EQ(completes[0].replayed_state, replayed);
    // A refused request issued no code: the right one still fails.
    const Reply submit = row.phone ? idmsa.send("POST", "/verify/phone/securitycode", phone_code_body("123456").dump())
                                   : idmsa.send("POST", kDeviceCodePath, device_code_body("123456"));
    // A refused row gets 400 for the code; after an accepted device request the same code gives
    // 204.
    EXPECT_EQ(submit.status, refused ? 400 : row.phone ? 200 : 204);
  }
}

TEST_F(FakeICloudHttps, SessionTokenRefusals) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::none));
  // Each call uses a new browser and conversation, so the two tokens share nothing but the
  // account.
  const auto sign_in = [&] {
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
    return idmsa.session_token;
  };
  // The order decides which token is stale: this one is issued before the restart mark, the next
  // one after it.
  const std::string stored = sign_in();
  fake.mark_restart();
  const std::string fresh = sign_in();
  const json refused = {{"success", false}, {"error", "Invalid Session Token"}};
  struct Row {
    const char* name;
    SessionTokenRefusal refusal;
    // A reference suffices, as both tokens outlive the table. For the literal "unknown" the braces
    // extend the temporary string's life to that of rows.
    const std::string& token;
    int status;
  };
  using enum SessionTokenRefusal;
  const Row rows[] = {
      {"no refusal, stored token", none, stored, 200},
      {"stale: stored token", stale_session_token_400, stored, 400},
      {"stale: fresh token", stale_session_token_400, fresh, 200},
      {"all: fresh token", refuse_all_tokens_400, fresh, 400},
      {"all: unknown token", refuse_all_tokens_400, "unknown", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set after both tokens were issued, so it affects only how accountLogin treats them.
    fake.set(&Switches::session_token_refusal, row.refusal);
    // A new browser for each row; otherwise the cookie of an accepted login would still be counted
    // in a refused row.
    Browser browser(endpoints);
    const Reply reply = account_login(browser, endpoints, row.token);
    EXPECT_EQ(reply.status, row.status);
    // Checks both directions: a 400 must have exactly this body, and a 200 must not have it.
    EXPECT_EQ(reply.parsed() == refused, row.status == 400) << reply.body;
    EXPECT_EQ(browser.cookies().count("X-APPLE-WEBAUTH-TOKEN"), row.status == 200 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corvala::testing
