// The fake over real HTTPS: TLS with the throw-away CA, host names through CURLOPT_RESOLVE, cookie
// scoping, the idmsa session rules, two-factor, Find My and stop/start.
#include "fake_apple/tests/https_fixture.h"

namespace corvala::testing {
namespace {

// WithParamInterface is used instead of TestWithParam because FakeICloudHttps already brings the
// testing::Test base; a second one would be ambiguous.
class FakeICloudSignIn : public FakeICloudHttps, public ::testing::WithParamInterface<Vector> {};

TEST_P(FakeICloudSignIn, KnownAnswerProofIsAcceptedOverHttps) {
  const Vector& vector = GetParam();
  fake.enrol(account(vector.protocol, SecondFactor::trusted_device));
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);

  // The typed (mixed-case) name is accepted: the fake lowercases I itself.
  const Reply complete = idmsa.sign_in(vector, kTypedName);
  const json& init = idmsa.last_init;
  EXPECT_EQ(init["salt"], kSaltBase64);
  EXPECT_EQ(init["iteration"], kIterations);
  EXPECT_EQ(init["protocol"], vector.label);
  // These two checks can pass only while the fake uses the vectors' fixed b. A random b would give
  // another public value on every run.
  const Bytes big_b = decode_padded(init["b"].get<std::string>());
  EXPECT_EQ(hex(Bytes(big_b.begin(), big_b.begin() + 16)), vector.b_prefix);
  EXPECT_EQ(hex(sha256(big_b)), vector.b_fingerprint);
  // 409 means the password proof was right and a second factor is still owed, since the account is
  // enrolled with trusted_device. The session token is already handed out at this stage.
  EXPECT_EQ(complete.status, 409) << complete.body;
  EXPECT_FALSE(complete.header("x-apple-session-token").empty());
  EXPECT_EQ(complete.parsed().value("authType", ""), "hsa2");
}

// The label becomes the test name suffix, so it may hold only letters, digits and underscores, as
// in s2k_fo.
INSTANTIATE_TEST_SUITE_P(Protocols, FakeICloudSignIn, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.label); });


TEST_F(FakeICloudHttps, SpoiltProofsAreWrongCredentials) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  const Vector& vector = kVectors[0];
  // The rows' lambdas capture nothing, which is what lets them convert to this plain function
  // pointer.
  struct Row {
    const char* fault;
    void (*spoil)(json& body);
  };
  // Each faulty row changes one field of an otherwise right body, so a failure points at that
  // field. The m1 and m2 taken from kVectors[1] are well-formed proofs for the other protocol, so
  // they must fail on their value and not on their format.
  const Row rows[] = {
      {"m1 of another exchange", [](json& body) { body["m1"] = kVectors[1].m1; }},
      {"right m1, wrong m2", [](json& body) { body["m2"] = kVectors[1].m2; }},
      {"unknown c", [](json& body) { body["c"] = "d-0-unknown:MSA"; }},
      {"another account than at init", [](json& body) { body["accountName"] = "bob@example.com"; }},
      {"untouched (control row)", [](json&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    // A new browser and idmsa session per row keep cookies, scnt and the init state of one row out
    // of the next.
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.init().status, 200);
    json body = idmsa.complete_body(vector);
    row.spoil(body);
    const Reply reply = idmsa.complete(body);
    // rfind with position 0 is a starts-with test. The control row is recognised by its text
    // alone, so its label must go on beginning with "untouched", or the row would be expected to
    // fail with 401.
    if (std::string(row.fault).rfind("untouched", 0) == 0) {
      EXPECT_EQ(reply.status, 409);
    } else {
      // All spoilt rows must get the same status and code, whichever field was wrong, and no
      // session token.
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(first_error_code(reply), "-20101");
      EXPECT_TRUE(reply.header("x-apple-session-token").empty());
    }
  }
}

TEST_F(FakeICloudHttps, IdmsaRefusesClientFaults) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  // old_scnt is the value from the first answer, which the sign-in has replaced by the time send
  // runs.
  struct Row {
    const char* fault;
    Reply (*send)(Idmsa& idmsa, const std::string& old_scnt);
  };
  const Row rows[] = {
      {"stale scnt", [](Idmsa& idmsa, const std::string& old_scnt) {
         idmsa.scnt = old_scnt;
         return idmsa.send("GET", "");
       }},
      {"no scnt", [](Idmsa& idmsa, const std::string&) {
         idmsa.scnt.clear();
         return idmsa.send("GET", "");
       }},
      {"no session id", [](Idmsa& idmsa, const std::string&) {
         idmsa.session_id.clear();
         return idmsa.send("GET", "");
       }},
      {"no widget key", [](Idmsa& idmsa, const std::string&) {
         // A header name with a colon and no value is libcurl's notation for a header that is not
         // to be sent.
         return idmsa.send("GET", "", {}, {"X-Apple-Widget-Key:"});
       }},
      {"redirect URI without the port", [](Idmsa& idmsa, const std::string&) {
         // The fake serves on its own port, so a redirect URI that lacks the port names another
         // origin and must be refused.
         return idmsa.send("GET", "", {}, {"X-Apple-OAuth-Redirect-URI: https://www.icloud.test"});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    // The order matters: this answer supplies the first scnt, and the sign-in after it rotates the
    // value, which makes first_scnt stale. The ASSERT_NE below guards that premise, as without a
    // rotation the stale row would send a valid scnt.
    ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
    const std::string first_scnt = idmsa.scnt;
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    ASSERT_NE(idmsa.scnt, first_scnt);
    // Saved before the row runs, because the rows overwrite or clear these members and the final
    // request needs the good values back.
    const std::string current_scnt = idmsa.scnt, session_id = idmsa.session_id;
    EXPECT_EQ(row.send(idmsa, first_scnt).status, 400);
    EXPECT_FALSE(fake.last_rejection().empty());
    // A refused request changes nothing: the current scnt still works.
    idmsa.scnt = current_scnt;
    idmsa.session_id = session_id;
    EXPECT_EQ(idmsa.send("GET", "").status, 200);
  }
}

TEST_F(FakeICloudHttps, TlsNeedsTheTestCa) {
  Browser browser(endpoints, /*trust_test_ca=*/false);
  Idmsa idmsa(browser, endpoints);
  // The handshake fails before any HTTP is sent, so the result is a curl code and not a status,
  // and the fake's request counter stays at 0.
  EXPECT_EQ(idmsa.send("GET", authorize_query(endpoints)).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fake.total_requests(), 0);
}

TEST_F(FakeICloudHttps, TrustedRunScopesCookiesListsAndRings) {
  // With no second factor, signin/complete answers 200 and the web login is trusted at once, so
  // this test reaches Find My without a code.
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.family_loading_once = true;
  alice.devices = {{.id = "own-1", .name = "Alice's iPhone"},
                   {.id = "fam-1", .name = "Bo's iPad", .device_display_name = "iPad Pro", .device_class = "iPad",
                    .family = true}};
  fake.enrol(alice);
  std::mutex rung_mutex;
  std::vector<std::string> rung;
  // The callback may run on a thread of the fake, hence the lock here and at the final check. It
  // holds references to locals of this test while the fake belongs to the fixture, so no playSound
  // may arrive after the body ends.
  fake.on_play_sound([&](const PlaySoundCall& call) {
    std::lock_guard lock(rung_mutex);
    rung.push_back(call.device_name);
  });

  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  const Reply login = account_login(browser, endpoints, idmsa.session_token);
  ASSERT_EQ(login.status, 200) << login.body;
  const json document = login.parsed();
  EXPECT_EQ(document["hsaTrustedBrowser"], true);
  EXPECT_EQ(document["hsaChallengeRequired"], false);
  // The Find My address is taken from the login document, as a client has to do, and only then
  // compared with the fake's own.
  const std::string fmip_url = document["webservices"]["findme"]["url"];
  EXPECT_EQ(fmip_url, fake.fmip_url());

  auto cookies = browser.cookies();
  // Asserted before the indexing below, because operator[] on a missing name would yield an empty
  // record with no field 0 to read.
  ASSERT_TRUE(cookies.count("aasp") && cookies.count("X-APPLE-WEBAUTH-TOKEN") && cookies.count("X-APPLE-WEBAUTH-LOGIN"));
  // The indexes follow the Netscape cookie-file columns: 0 is the domain, 3 the Secure flag and 4
  // the expiry time, where 0 marks a session cookie. libcurl puts #HttpOnly_ in front of the
  // domain of an HttpOnly cookie.
  EXPECT_EQ(cookies["aasp"][0], "#HttpOnly_.apple.test");
  EXPECT_EQ(cookies["X-APPLE-WEBAUTH-TOKEN"][0], "#HttpOnly_.icloud.test");
  EXPECT_EQ(cookies["X-APPLE-WEBAUTH-TOKEN"][3], "TRUE");   // Secure
  EXPECT_NE(cookies["X-APPLE-WEBAUTH-TOKEN"][4], "0");      // persistent
  EXPECT_EQ(cookies["X-APPLE-WEBAUTH-LOGIN"][4], "0");      // session cookie

  // Cookies set by setup.icloud.test reach p01-fmipweb.icloud.test; family devices only with fmly,
  // and the first family list is still loading.
  EXPECT_EQ(ids_of(find_my(browser, endpoints, fmip_url, "initClient", list_body(false))), std::vector<std::string>{"own-1"});
  // The first list that asks for family devices gets the one-time LOADING answer. The initClient
  // above was sent without fmly and has not used it up, so the next refreshClient is the first to
  // show fam-1.
  const Reply loading = find_my(browser, endpoints, fmip_url, "refreshClient", list_body(true));
  EXPECT_EQ(ids_of(loading), std::vector<std::string>{"own-1"});
  EXPECT_EQ(loading.parsed()["userInfo"]["membersInfo"].begin()->value("deviceFetchStatus", ""), "LOADING");
  EXPECT_EQ(ids_of(find_my(browser, endpoints, fmip_url, "refreshClient", list_body(true))),
            (std::vector<std::string>{"own-1", "fam-1"}));

  const auto play = [&](const std::string& id, bool fmly) {
    return find_my(browser, endpoints, fmip_url, "playSound",
                   {{"device", id}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", fmly}}}})
        .status;
  };
  // The four calls cover an own device, a family device without and with fmly, and an unknown id.
  // The family device is ringable only when the request itself says fmly, whatever earlier lists
  // have shown.
  EXPECT_EQ(play("own-1", false), 200);
  EXPECT_EQ(play("fam-1", false), 500);
  EXPECT_EQ(play("fam-1", true), 200);
  EXPECT_EQ(play("nope", true), 500);
  const auto calls = fake.play_sound_calls();
  // Refused calls are logged too, so all four are here. calls[1] still has its device name because
  // the id was known and only fmly was missing.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].device_name, "Bo's iPad");
  EXPECT_FALSE(calls[1].fmly);
  EXPECT_EQ(calls[1].status, 500);
  EXPECT_EQ(calls[2].subject, "Find My iPhone Alert");
  {
    std::lock_guard lock(rung_mutex);
    // Only the two calls answered 200 reached the callback, in the order they were made.
    EXPECT_EQ(rung, (std::vector<std::string>{"Alice's iPhone", "Bo's iPad"}));
  }

  const auto validate = [&] {
    return browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status;
  };
  EXPECT_EQ(validate(), 200);
  // This acts on the fake alone: the browser keeps its cookies and goes on sending them, so the
  // 421 answers come from the server's view of the session.
  fake.expire_web_cookies();
  EXPECT_EQ(validate(), 421);
  EXPECT_EQ(play("own-1", false), 421);
  // Four calls from above plus the one just refused with 421 make 5; the counter takes in requests
  // that fail.
  EXPECT_EQ(fake.requests(Endpoint::play_sound), 5);
}

TEST_F(FakeICloudHttps, TwoFactorByDeviceThenTrustTokenSkipsIt) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  const std::string code_body = json{{"securityCode", {{"code", "123456"}}}}.dump();
  const std::string wrong_body = json{{"securityCode", {{"code", "000000"}}}}.dump();

  // No code was delivered yet, so even the right one is refused.
  EXPECT_EQ(idmsa.send("POST", "/verify/trusteddevice/securitycode", code_body).status, 400);
  // This request delivers the code, and from here on a right code can pass. The same code was
  // refused one step earlier.
  EXPECT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 202);
  EXPECT_EQ(fake.codes_pushed(), 1);
  const Reply wrong = idmsa.send("POST", "/verify/trusteddevice/securitycode", wrong_body);
  EXPECT_EQ(wrong.status, 400);
  // The error code is given twice, in a header and in the JSON body, and a client may read either.
  EXPECT_EQ(wrong.header("x-apple-i-ercd"), "-21669");
  EXPECT_EQ(first_error_code(wrong), "-21669");
  // A wrong code does not count towards trust, so the trust request is refused until a right one
  // has been accepted.
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 400);

  const std::string token_before = idmsa.session_token;
  EXPECT_EQ(idmsa.send("POST", "/verify/trusteddevice/securitycode", code_body).status, 204);
  // The accepted code replaces the session token. The web login below must use the new one, not
  // the one from signin/complete.
  EXPECT_NE(idmsa.session_token, token_before);
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
  ASSERT_FALSE(idmsa.trust_token.empty());
  // Submissions are counted whatever the answer: the early one, the wrong one and the right one
  // make 3.
  EXPECT_EQ(fake.codes_submitted(), 3);
  const json document = account_login(browser, endpoints, idmsa.session_token, idmsa.trust_token).parsed();
  EXPECT_EQ(document["hsaTrustedBrowser"], true);

  // A later run with the trust token: no second factor; once trust expires, 409 again.
  Browser later(endpoints);
  Idmsa again(later, endpoints);
  // The new browser starts with an empty cookie jar, so the trust token is the only thing that
  // links this run to the earlier one.
  again.trust_token = idmsa.trust_token;
  EXPECT_EQ(again.sign_in(kVectors[0]).status, 200);
  fake.expire_trust_tokens();
  EXPECT_EQ(again.sign_in(kVectors[0]).status, 409);
}

TEST_F(FakeICloudHttps, RightCodeAnswers) {
  struct Row {
    CodeAnswer answer;
    int status;
    // Whether the answer to the right code carries a new session token.
    bool token;
  };
  const Row rows[] = {{CodeAnswer::no_content, 204, true},
                      {CodeAnswer::conflict_valid, 409, true},
                      {CodeAnswer::conflict_valid_no_token, 409, false}};
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // The switch is state of the one fake that all rows share, so each row sets its own value
    // before signing in.
    fake.set(&Switches::code_answer, row.answer);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    ASSERT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 202);
    const Reply reply = idmsa.send("POST", "/verify/trusteddevice/securitycode",
                                   json{{"securityCode", {{"code", "123456"}}}}.dump());
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(!reply.header("x-apple-session-token").empty(), row.token);
    // Here a 409 means the code was accepted, and only the valid flag in the body says so. A
    // client that judged by the status alone would take it for a failure.
    if (row.status == 409) {
      EXPECT_EQ(reply.parsed()["securityCode"]["valid"], true);
    }
    // Accepted either way: trust follows.
    EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
  }
}

TEST_F(FakeICloudHttps, SmsOnlyAccountUsesThePhonePath) {
  FakeAccount alice = account(SrpProtocol::s2k_fo, SecondFactor::sms_only);
  // The requests below rely on this id: phone 1 must be refused with 412 and phone 2 accepted.
  alice.phone_id = 2;
  fake.enrol(alice);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  // kVectors[1] is the s2k_fo row; the proof has to match the protocol the account was enrolled
  // with.
  ASSERT_EQ(idmsa.sign_in(kVectors[1]).status, 409);

  const Reply options = idmsa.send("GET", "");
  ASSERT_EQ(options.status, 200);
  EXPECT_EQ(options.parsed()["phoneNumberVerification"]["noTrustedDevices"], true);
  EXPECT_EQ(options.parsed()["phoneNumberVerification"]["trustedPhoneNumbers"][0]["id"], 2);
  EXPECT_EQ(fake.codes_pushed(), 1);  // asking was enough for an SMS
  const Reply html = idmsa.send("GET", "", {}, {"Accept: text/html"});
  EXPECT_NE(html.body.find("class=\"boot_args\""), std::string::npos);
  EXPECT_NE(html.body.find("bridgeInitiateData"), std::string::npos);

  // The account has no trusted device to push to, so the device path is refused even though a code
  // is already under way by SMS.
  EXPECT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 412);
  EXPECT_EQ(idmsa.send("PUT", "/verify/phone", json{{"phoneNumber", {{"id", 1}}}, {"mode", "sms"}}.dump()).status, 412);
  EXPECT_EQ(idmsa.send("PUT", "/verify/phone", json{{"phoneNumber", {{"id", 2}}}, {"mode", "sms"}}.dump()).status, 200);
  const Reply accepted = idmsa.send(
      "POST", "/verify/phone/securitycode",
      json{{"phoneNumber", {{"id", 2}}}, {"securityCode", {{"code", "123456"}}}, {"mode", "sms"}}.dump());
  // The phone path accepts a code with 200, while the device path answers 204.
  EXPECT_EQ(accepted.status, 200);
  EXPECT_FALSE(accepted.header("x-apple-session-token").empty());
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
}

TEST_F(FakeICloudHttps, ChinaAccountIsSentToChinaHosts) {
  FakeAccount li = account(SrpProtocol::s2k, SecondFactor::none);
  li.china = true;
  li.devices = {{.id = "cn-1"}};
  fake.enrol(li);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  const Reply global = account_login(browser, endpoints, idmsa.session_token);
  // The whole document is compared, so the global host may return the region hint and nothing
  // else, no service map included.
  EXPECT_EQ(global.parsed(), (json{{"domainToUse", "iCloud.com.cn"}}));
  // The session token is used a second time, so the global host's answer must not have used it up.
  const Reply china = account_login(browser, endpoints, idmsa.session_token, {}, /*china=*/true);
  ASSERT_EQ(china.status, 200);
  EXPECT_EQ(china.parsed()["webservices"]["findme"]["url"], fake.fmip_url(/*china=*/true));
  EXPECT_EQ(browser.cookies()["X-APPLE-WEBAUTH-TOKEN"][0], "#HttpOnly_.icloud.test.cn");
}

TEST_F(FakeICloudHttps, ScriptedFaultsAnswerInOrderAndKeepTheSession) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  // The fault has times = 1 by default, so the first init gets 503 and the next one the normal
  // answer.
  fake.add_fault({.endpoint = Endpoint::signin_init, .status = 503});
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
  const std::string scnt = idmsa.scnt;
  EXPECT_EQ(idmsa.init().status, 503);
  EXPECT_NE(idmsa.scnt, scnt);  // a scripted idmsa answer still rotates scnt
  EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  // One init took the scripted 503 and one was sent by sign_in; faulted requests are counted as
  // well.
  EXPECT_EQ(fake.requests(Endpoint::signin_init), 2);
}

TEST_F(FakeICloudHttps, StopCutsConnectionsAndStartServesAgain) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  const int port = fake.port();
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);  // leaves a keep-alive connection open

  // A request held by the fake is cut too.
  fake.add_fault({.endpoint = Endpoint::authorize_signin, .delay = std::chrono::minutes(10)});
  Reply held;
  std::thread holder([&] {
    Browser other(endpoints);
    Idmsa waiting(other, endpoints);
    held = waiting.send("GET", authorize_query(endpoints));
  });
  // Stopping before the fake has counted this request would test a connection that was never held.
  ASSERT_TRUE(eventually([&] { return fake.requests(Endpoint::authorize_signin) == 1; }));
  fake.stop();
  // held is written by the other thread, so it may be read only after the join.
  holder.join();
  EXPECT_NE(held.code, CURLE_OK);
  EXPECT_FALSE(fake.running());
  EXPECT_NE(idmsa.send("PUT", "/verify/trusteddevice/securitycode").code, CURLE_OK);

  fake.start();
  // The clients still hold endpoints with the old port, so the fake has to come back on the same
  // one.
  EXPECT_EQ(fake.port(), port);
  // Sessions survive: the same idmsa session goes on.
  EXPECT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 202);
}

}  // namespace
}  // namespace corvala::testing
