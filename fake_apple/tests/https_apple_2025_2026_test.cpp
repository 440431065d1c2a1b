// The fake over real HTTPS: Apple's 2025-2026 behaviour, each behind its switch or account option.
#include "fake_apple/tests/https_fixture.h"

namespace corvala::testing {
namespace {

// One enrolled account serves the whole table, because just the two switches and the counters
// change between rows. The plain row has to come first: its parsed bodies become the reference
// that the later rows are compared with.
TEST_F(FakeICloudHttps, OptionsAndPhoneRequestAnswers) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  struct Row {
    const char* name;
    bool options_conflict;
    PhoneRequestAnswer answer;
    int options_status, put_status;
    const char* error_code;  // of the PUT
  };
  const Row rows[] = {
      {"plain 200s (reference bodies)", false, PhoneRequestAnswer::sent, 200, 200, ""},
      {"409 is an answer", true, PhoneRequestAnswer::sent_as_conflict, 409, 409, ""},
      {"SMS refused", false, PhoneRequestAnswer::refused, 200, 412, ""},
      {"SMS cannot be sent to this number", false, PhoneRequestAnswer::refused_cannot_send, 200, 412, "-28248"},
  };
  json reference_options, reference_put;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(&Switches::options_conflict, row.options_conflict);
    fake.set(&Switches::phone_request_answer, row.answer);
    // The delivery count below is per row. Without the reset the second row would find two texts
    // instead of one.
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    // 409 is the answer to a correct password when a second factor is still owed. The requests
    // below need that half-finished session, so a different status ends the test here.
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);

    const Reply options = idmsa.send("GET", "");
    EXPECT_EQ(options.status, row.options_status);
    // The same GET with an HTML Accept header returns a page, and boot_args takes the embedded
    // JSON out of it. The conflict switch must change the status of both forms, so a client may
    // not treat 409 as a failure in either.
    const Reply html = idmsa.send("GET", "", {}, {"Accept: text/html"});
    EXPECT_EQ(html.status, row.options_status);
    EXPECT_TRUE(boot_args(html).contains("direct"));
    const Reply put = idmsa.send("PUT", "/verify/phone", phone_body().dump());
    EXPECT_EQ(put.status, row.put_status);
    // The error code must match in the body and in the x-apple-i-ercd header. The plain refusal
    // has a 412 with an empty code in both places, so the status alone has to tell a client that
    // nothing was sent.
    EXPECT_EQ(first_error_code(put), row.error_code);
    EXPECT_EQ(put.header("x-apple-i-ercd"), row.error_code);

    // Among these rows 412 is the one status that means no text went out. Rows with 200 and 409
    // therefore expect one SMS, and the two 412 rows expect none.
    const bool sent = row.put_status != 412;
    EXPECT_EQ(fake.code_deliveries(Delivery::sms), sent ? 1 : 0);
    // The first row fills the references. In the second row a 409 must then carry exactly the body
    // that came with 200, so a client can parse both alike.
    if (reference_options.is_null()) {
      reference_options = options.parsed();
      reference_put = put.parsed();
    }
    EXPECT_EQ(options.parsed(), reference_options);
    // A refused PUT has an error body, so it is left out of the comparison. The GET body is
    // compared in the refused rows too, because the refusal must not show before a code is
    // requested.
    if (sent) {
      EXPECT_EQ(put.parsed(), reference_put);
    }
    // A sent SMS code passes; a refused request delivered nothing that could.
    EXPECT_EQ(idmsa.send("POST", "/verify/phone/securitycode", phone_code_body("123456").dump()).status,
              sent ? 200 : 400);
  }
}

// The rows share one signed-in session and run in order. Refused bodies must leave that session
// usable, since the accepted PUT and the accepted code come after them. The account's phone has id
// 3 and nonFTEU false, so a body with id 2 or nonFTEU true is wrong here.
TEST_F(FakeICloudHttps, PhoneBodiesAreCheckedAndLogged) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::sms_only);
  alice.phone_id = 3;
  alice.phone_non_fteu = false;
  fake.enrol(alice);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  // This is where a client learns the values it has to send back: the phone's id, its nonFTEU flag
  // and its mode. The rows below break one of them at a time.
  const json phone = idmsa.send("GET", "").parsed()["phoneNumberVerification"]["trustedPhoneNumber"];
  EXPECT_EQ(phone["nonFTEU"], false);
  EXPECT_EQ(phone["pushMode"], "sms");

  // The body is taken by value, so each row gets its own changed copy and the flag can be set
  // right, set wrong or left out without touching the others.
  const auto with_fteu = [](json body, json value) {
    body["phoneNumber"]["nonFTEU"] = value;
    return body;
  };
  // The digits are the same, but as a JSON number instead of a string. A number cannot keep a
  // leading zero, so 012345 would turn into 12345. The fake refuses the type even when the digits
  // are right.
  json numeric_code = with_fteu(phone_code_body("123456", 3), false);
  numeric_code["securityCode"]["code"] = 123456;
  struct Row {
    const char* fault;  // empty: an accepted control row
    const char* method;
    const char* path;
    json body;
    int status;
    // From here on the fields describe the logged call and not the answer. The log keeps what the
    // client sent even if it was refused, so the first row expects phone id 2 although the account
    // has 3.
    std::optional<int> phone_id;
    const char* mode;
    // code_is_string is false in the PUT rows, which carry no code at all. non_fteu_sent records
    // presence and not correctness: it is true for the row that sends the wrong value as well.
    bool code_is_string, non_fteu_sent;
  };
  const Row rows[] = {
      {"wrong phone id", "PUT", "/verify/phone", with_fteu(phone_body(2), false), 412, 2, "sms", false, true},
      {"voice for an SMS phone", "PUT", "/verify/phone", with_fteu(phone_body(3, "voice"), false), 400, 3, "voice",
       false, true},
      {"nonFTEU not echoed", "PUT", "/verify/phone", phone_body(3), 400, 3, "sms", false, false},
      {"nonFTEU changed", "PUT", "/verify/phone", with_fteu(phone_body(3), true), 400, 3, "sms", false, true},
      {"", "PUT", "/verify/phone", with_fteu(phone_body(3), false), 200, 3, "sms", false, true},
      {"code as a number", "POST", "/verify/phone/securitycode", numeric_code, 400, 3, "sms", false, true},
      {"", "POST", "/verify/phone/securitycode", phone_code_body("123456", 3), 200, 3, "sms", true, false},
  };
  for (const Row& row : rows) {
    // Two control rows have an empty fault, so the method tells them apart in a failure message,
    // for example "accepted PUT".
    SCOPED_TRACE(*row.fault ? row.fault : std::string("accepted ") + row.method);
    fake.reset_counters();
    EXPECT_EQ(idmsa.send(row.method, row.path, row.body.dump()).status, row.status);
    // A refusal leaves a reason and an accepted request leaves none. The control rows follow
    // refused ones, so an old reason must not linger into them.
    EXPECT_EQ(fake.last_rejection().empty(), !*row.fault);
    const auto calls = fake.phone_code_calls();
    // This has to be an ASSERT, because the lines below index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    // method is a C string. Wrapping one side in std::string compares the text, where a plain
    // comparison would compare pointers.
    EXPECT_EQ(calls[0].endpoint, row.method == std::string("PUT") ? Endpoint::phone_code_request
                                                                 : Endpoint::phone_code_submit);
    EXPECT_EQ(calls[0].phone_id, row.phone_id);
    EXPECT_EQ(calls[0].mode, row.mode);
    EXPECT_EQ(calls[0].code_is_string, row.code_is_string);
    EXPECT_EQ(calls[0].non_fteu_sent, row.non_fteu_sent);
    EXPECT_EQ(calls[0].status, row.status);
  }
}

// Each row enrols the account again, requests codes in the listed order and then submits one code
// on one path. With fixed codes 123456 stays good after further requests. With rotating codes a
// new delivery voids the earlier code, including an offline one.
TEST_F(FakeICloudHttps, WhichCodePasses) {
  // first_issued and newest read the front and back of the issued list, so a row that uses them
  // needs at least one delivery. A row without deliveries must use account_code, which is the
  // literal 123456.
  enum class Pick { account_code, first_issued, newest };
  struct Row {
    const char* name;
    SecondFactor factor;
    bool rotating, offline;
    std::vector<std::string> deliveries;  // "push", "sms", "options" (GET AUTH)
    Pick pick;
    // The path decides which success status to expect: 200 from the phone endpoint and 204 from
    // the device endpoint.
    bool phone_path;
    int status;
    bool voided;  // refused as voided by a later request
  };
  const SecondFactor device = SecondFactor::trusted_device, sms = SecondFactor::sms_only;
  const Row rows[] = {
      {"fixed code after a push", device, false, false, {"push"}, Pick::account_code, false, 204, false},
      {"fixed code survives a second request", device, false, false, {"push", "push"}, Pick::account_code, false, 204,
       false},
      {"rotating: newest of push then SMS", device, true, false, {"push", "sms"}, Pick::newest, true, 200, false},
      {"rotating: push code voided by the SMS", device, true, false, {"push", "sms"}, Pick::first_issued, false, 400,
       true},
      {"rotating: automatic SMS voided by the requested one", sms, true, false, {"options", "sms"},
       Pick::first_issued, true, 400, true},
      {"rotating: the automatic SMS alone", sms, true, false, {"options"}, Pick::newest, true, 200, false},
      {"offline code without a delivery", device, false, true, {}, Pick::account_code, false, 204, false},
      {"offline code voided by a later push", device, true, true, {"push"}, Pick::account_code, false, 400, true},
      {"offline code is for the device path only", device, false, true, {}, Pick::account_code, true, 400, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.enrol(account(SrpProtocol::s2k, row.factor));  // fresh codes
    fake.set(&Switches::rotating_codes, row.rotating);
    fake.set(&Switches::offline_code, row.offline);
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    // Even with rotation on, the code is still 123456 until something is delivered. The account is
    // looked up under kTypedName here and under kName below, and both have to find it.
    EXPECT_EQ(fake.current_code(kTypedName), "123456");

    std::vector<std::string> issued;
    for (const std::string& delivery : row.deliveries) {
      if (delivery == "push") {
        EXPECT_EQ(idmsa.send("PUT", kDeviceCodePath).status, 202);
      }
      if (delivery == "sms") {
        EXPECT_EQ(idmsa.send("PUT", "/verify/phone", phone_body().dump()).status, 200);
      }
      if (delivery == "options") {
        EXPECT_EQ(idmsa.send("GET", "").status, 200);
      }
      // The current code is noted after each delivery, so the list follows the order of the
      // requests. With fixed codes its entries are simply equal.
      issued.push_back(fake.current_code(kName));
      EXPECT_EQ(issued.back().size(), 6u);
      EXPECT_EQ(issued.back().find_first_not_of("0123456789"), std::string::npos);
      // A rotated code must differ from the one before it. For push then sms, the first entry is
      // compared with 123456 and the second, at size 2, with issued[0].
      if (row.rotating) {
        EXPECT_NE(issued.back(), issued.size() == 1 ? "123456" : issued[issued.size() - 2]);
      }
    }
    const auto count = [&](const char* kind) { return static_cast<int>(std::count(row.deliveries.begin(), row.deliveries.end(), kind)); };
    EXPECT_EQ(fake.code_deliveries(Delivery::device_push), count("push"));
    // An "options" step counts as a text because the rows that use it have an SMS-only account,
    // for which the GET itself sends a code. The steps options then sms therefore give two SMS
    // deliveries.
    EXPECT_EQ(fake.code_deliveries(Delivery::sms), count("sms") + count("options"));

    const std::string code = row.pick == Pick::account_code ? "123456"
                              : row.pick == Pick::first_issued ? issued.front()
                                                               : issued.back();
    const Reply reply = row.phone_path
                            ? idmsa.send("POST", "/verify/phone/securitycode", phone_code_body(code).dump())
                            : idmsa.send("POST", kDeviceCodePath, device_code_body(code));
    EXPECT_EQ(reply.status, row.status);
    // A voided code and a code sent to the wrong path get the same -21669, so a client cannot tell
    // them apart. The difference shows only in the fake's own rejection text, which is checked
    // next.
    if (row.status == 400) {
      EXPECT_EQ(reply.header("x-apple-i-ercd"), "-21669");
    }
    EXPECT_EQ(fake.last_rejection().find("voided") != std::string::npos, row.voided);
  }
}

// With the switch on, complete answers 409 even to a sign-in that carries a good trust token.
// Whether the browser is trusted is then decided by accountLogin, which gets the session token
// from that 409 together with the trust token.
TEST_F(FakeICloudHttps, ConflictDespiteAValidTrustTokenLeavesTrustToAccountLogin) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  // The token is earned while the switch is still off, and both rows use this same one.
  const std::string trust_token = earn_trust_token(fake, endpoints);
  ASSERT_FALSE(trust_token.empty());
  fake.set(&Switches::conflict_despite_trust, true);
  struct Row {
    const char* name;
    bool expire_first;
    bool trusted;
  };
  const Row rows[] = {{"valid trust token", false, true}, {"expired trust token", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Expiry hits the shared token, so the expired row has to come last. In the other order the
    // valid row would be sending a dead token.
    if (row.expire_first) fake.expire_trust_tokens();
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    // It has to be set before sign_in so that complete carries it. The logged trust_token_sent
    // below proves that it did.
    idmsa.trust_token = trust_token;
    const Reply complete = idmsa.sign_in(kVectors[0]);
    EXPECT_EQ(complete.status, 409);
    // The session token comes with the 409 itself. Without it accountLogin could not be tried
    // before the second factor, so the test stops here if it is missing.
    ASSERT_FALSE(complete.header("x-apple-session-token").empty());
    const auto completes = fake.complete_calls();
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_TRUE(completes[0].trust_token_sent);
    EXPECT_FALSE(completes[0].pause2fa);

    const json document = account_login(browser, endpoints, idmsa.session_token, trust_token).parsed();
    EXPECT_EQ(document["hsaTrustedBrowser"], row.trusted);
    EXPECT_EQ(browser.cookies().count("X-APPLE-WEBAUTH-TOKEN"), row.trusted ? 1u : 0u);
    // The order matters: the flag is checked before the GET because fetching the options already
    // counts as touching the second factor. A client that wants to use its trust token has to try
    // accountLogin first.
    EXPECT_FALSE(fake.second_factor_touched());
    EXPECT_EQ(idmsa.send("GET", "").status, 200);
    EXPECT_TRUE(fake.second_factor_touched());
  }
}

// This account takes the bridge route: the options announce it, a code entered on the device path
// is refused, and the way through is the SMS code followed by the trust request, all in one
// session.
TEST_F(FakeICloudHttps, BridgeRouteAccount) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::trusted_device);
  alice.bridge_route = true;
  fake.enrol(alice);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);

  const json options = idmsa.send("GET", "").parsed();
  // If the page has no "direct" entry the default is an empty object, and the signal checks below
  // then fail on their own defaults.
  const json direct = boot_args(idmsa.send("GET", "", {}, {"Accept: text/html"})).value("direct", json::object());
  for (const json& signal : {options, direct}) {
    EXPECT_EQ(signal.value("authInitialRoute", ""), "auth/bridge/step");
    EXPECT_EQ(signal.value("hasTrustedDevices", false), true);
  }
  // The bridge data sits at the top level of the JSON answer but under twoSV in the page. Both
  // copies have to name phone 2, in the list and as the single trusted number.
  for (const json& bridge : {options["bridgeInitiateData"], direct["twoSV"]["bridgeInitiateData"]}) {
    EXPECT_EQ(bridge["phoneNumberVerification"]["trustedPhoneNumbers"][0]["id"], 2);
    EXPECT_EQ(bridge["trustedPhoneNumber"]["id"], 2);
  }

  // A pushed code exists but never passes the legacy endpoint.
  EXPECT_EQ(idmsa.send("PUT", kDeviceCodePath).status, 202);
  // The digits are the account's real code, yet the answer is the same -21669 that a wrong code
  // gets. A client cannot learn from it that the route is at fault.
  const Reply device_code = idmsa.send("POST", kDeviceCodePath, device_code_body("123456"));
  EXPECT_EQ(device_code.status, 400);
  EXPECT_EQ(first_error_code(device_code), "-21669");

  fake.reset_counters();
  // The fake does not play the bridge exchange. It answers 400, counts the request and names the
  // bridge in its rejection, so a client that tries this route is easy to spot in a test.
  EXPECT_EQ(idmsa.send("POST", "/bridge/step/0", "{}").status, 400);
  EXPECT_EQ(fake.requests(Endpoint::bridge), 1);
  EXPECT_NE(fake.last_rejection().find("bridge"), std::string::npos);

  // The two refusals above must not have spoiled the session, because the SMS path is completed on
  // it without signing in again.
  EXPECT_EQ(idmsa.send("PUT", "/verify/phone", phone_body().dump()).status, 200);
  EXPECT_EQ(idmsa.send("POST", "/verify/phone/securitycode", phone_code_body("123456").dump()).status, 200);
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
}

// Each row queues one scripted answer that replaces the handler for a single request. The account
// needs no second factor, so if the real handler ran at complete, a session token would give it
// away.
TEST_F(FakeICloudHttps, ScriptedSignInAnswersCarryHeadersAndSkipTheHandler) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::none));
  struct Row {
    const char* name;
    // In the two "hiding" rows the HTTP status is 200 and the failure shows just in a header. A
    // client that looks at the status alone would take them for success.
    Fault fault;
    const char* header;  // expected on the answer, lowercased
    const char* value;
  };
  const Row rows[] = {
      {"init 429 with Retry-After",
       {.endpoint = Endpoint::signin_init, .status = 429, .headers = {{"Retry-After", "120"}}}, "retry-after", "120"},
      {"init 200 hiding a 401",
       {.endpoint = Endpoint::signin_init, .status = 200, .headers = {{"X-Apple-I-Rscd", "401"}}}, "x-apple-i-rscd",
       "401"},
      {"complete 200 hiding a 401",
       {.endpoint = Endpoint::signin_complete, .status = 200, .headers = {{"X-Apple-I-Rscd", "401"}}},
       "x-apple-i-rscd", "401"},
      {"complete 403", {.endpoint = Endpoint::signin_complete, .status = 403}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    fake.add_fault(row.fault);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    // An init row stops after init(), since that is the scripted step. A complete row runs the
    // whole sign_in, where init is still answered by the real handler.
    const bool at_init = row.fault.endpoint == Endpoint::signin_init;
    const Reply reply = at_init ? idmsa.init() : idmsa.sign_in(kVectors[0]);
    EXPECT_EQ(reply.status, row.fault.status);
    if (*row.header) {
      EXPECT_EQ(reply.header(row.header), row.value);
    }
    // Only the script answered: no SRP values, no token, for an account that needs no second factor.
    EXPECT_FALSE(reply.parsed().contains("b"));
    EXPECT_TRUE(reply.header("x-apple-session-token").empty());
    // A scripted complete is logged like a real one, with the scripted status. The init rows never
    // get as far as complete, hence zero calls.
    EXPECT_EQ(fake.complete_calls().size(), at_init ? 0u : 1u);
    if (!at_init) {
      EXPECT_EQ(fake.complete_calls()[0].status, row.fault.status);
    }
    // The script is used up: the same idmsa session signs in.
    EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  }
}

TEST_F(FakeICloudHttps, SetupAndFindMyFaultsAndFreshConnections) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.devices = {{.id = "d1"}};
  fake.enrol(alice);
  Browser browser(endpoints);
  const Reply login = open_web_session(browser, endpoints);
  ASSERT_EQ(login.status, 200);
  const std::string fmip_url = fake.fmip_url();
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};

  // A 421 repeated on a fresh connection shows as such in the log. The misdirected connection is
  // closed, as the fake would answer 421 on it again.
  fake.add_fault({.endpoint = Endpoint::play_sound, .status = 421});
  // The fault is queued before this reset and still fires at playSound, so the reset clears
  // counters and log but not the queued faults.
  fake.reset_counters();
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "initClient", list_body(true)).status, 200);
  // forbid_reuse closes the connection after the exchange. The 421 therefore still travels on the
  // connection that initClient opened, and the log shows the same number for both.
  // fresh_connection then makes the retry open a new one.
  browser.forbid_reuse = true;
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 421);
  browser.forbid_reuse = false;
  browser.fresh_connection = true;
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 200);
  browser.fresh_connection = false;
  auto log = fake.exchanges();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[1].new_connection);
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_TRUE(log[2].new_connection);
  EXPECT_NE(log[2].connection, log[1].connection);
  EXPECT_EQ(log[2].origin, endpoints.home);

  // Throttled setup answers with Retry-After; 450 followed by accountLogin 421.
  fake.add_fault({.endpoint = Endpoint::validate, .status = 503});
  // Two faults are queued for accountLogin, and they are used in the order they were added: the
  // first call gets 429 and the second 421. Swapping the two lines would swap the answers.
  fake.add_fault({.endpoint = Endpoint::account_login, .status = 429, .headers = {{"Retry-After", "120"}}});
  fake.add_fault({.endpoint = Endpoint::play_sound, .status = 450});
  fake.add_fault({.endpoint = Endpoint::account_login, .status = 421});
  fake.reset_counters();
  EXPECT_EQ(browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status, 503);
  // The token's value does not matter, as the scripted answer comes back in place of the
  // handler's.
  const Reply throttled = account_login(browser, endpoints, "any-token");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.header("retry-after"), "120");
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 450);
  EXPECT_EQ(account_login(browser, endpoints, "any-token").status, 421);
  // The faults are used up and the ring goes through on the old cookies. The scripted 421 from
  // accountLogin did not end the web session.
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 200);
  log = fake.exchanges();
  std::vector<int> statuses;
  for (const Exchange& exchange : log) statuses.push_back(exchange.status);
  // The log keeps the order of arrival, scripted answers included, so this one comparison also
  // proves that there were no extra requests.
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 450, 421, 200}));
}

// Pending terms are reported but block nothing here: login, validate and the device list still
// answer. The second enrolment replaces the first under the same name.
TEST_F(FakeICloudHttps, TermsPendingAndTheEmptyList) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "terms pending" : "terms accepted");
    FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
    alice.terms_pending = pending;
    fake.enrol(alice);  // no devices at all
    Browser browser(endpoints);
    const Reply login = open_web_session(browser, endpoints);
    // In the login answer the key is missing when no terms are pending, so its presence is the
    // signal. The validate check reads the value with a default and accepts either a missing key
    // or false.
    EXPECT_EQ(login.parsed().contains("termsUpdateNeeded"), pending);
    const Reply validate = browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)});
    EXPECT_EQ(validate.parsed().value("termsUpdateNeeded", false), pending);

    const Reply list = find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true));
    EXPECT_EQ(list.status, 200);
    // An account without devices gets an empty array, not a missing key or null.
    EXPECT_EQ(list.parsed()["content"], json::array());
    EXPECT_EQ(list.parsed()["userInfo"]["hasMembers"], false);
  }
  Browser browser(endpoints);
  fake.reset_counters();
  // The fake has no handler for accepting terms on the user's behalf. Both calls get 400 and are
  // counted, so a client that tries it is caught by the counters and by the rejection text.
  EXPECT_EQ(browser.send("GET", endpoints.setup + "/getTerms", {}, {origin(endpoints, false)}).status, 400);
  EXPECT_EQ(browser.send("POST", endpoints.setup + "/repairDone", "{}", {origin(endpoints, false)}).status, 400);
  EXPECT_EQ(fake.requests(Endpoint::get_terms), 1);
  EXPECT_EQ(fake.requests(Endpoint::repair_done), 1);
  EXPECT_NE(fake.last_rejection().find("terms"), std::string::npos);
}

// The count that init reports and the count behind the stored verifier are set separately. A bad
// value can thus be sent to a client while the account itself keeps working, which the proof at
// the end of each row shows.
TEST_F(FakeICloudHttps, IterationAnswerIsScriptedWhileTheRealCountVerifies) {
  struct Row {
    int real;
    std::optional<json> answer;  // nullopt: the real count; null: no "iteration" key
  };
  // The scripted values sit around the edges: 0 and -1, 1000001 as one more than the largest real
  // count here, 2147483648 as one more than a signed 32-bit int holds, then a fraction, a string
  // and a missing key.
  const Row rows[] = {{1, std::nullopt},    {1000000, std::nullopt}, {1000, 0},     {1000, -1},
                      {1000, 1000001},      {1000, 2147483648LL},    {1000, 1.5},   {1000, "20000"},
                      {1000, json(nullptr)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.real) + " / " + (row.answer ? row.answer->dump() : "real"));
    FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::trusted_device);
    alice.iterations = row.real;
    alice.iteration_answer = row.answer;
    fake.enrol(alice);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.init().status, 200);
    const json& init = idmsa.last_init;
    // There are three cases: no script gives the real count, a null script drops the key, and
    // anything else comes back unchanged, type included. The string "20000" must arrive as a
    // string.
    if (!row.answer)
      EXPECT_EQ(init["iteration"], row.real);
    else if (row.answer->is_null())
      EXPECT_FALSE(init.contains("iteration"));
    else
      EXPECT_EQ(init["iteration"], *row.answer);

    // The proof of a client that used the real count passes.
    const Bytes key = srp::password_key(kPassword, salt(), row.real, SrpProtocol::s2k);
    // The proofs are worked out from the verifier, as an SRP server does, so the test needs no
    // client secret. The key above uses row.real, so a fake that verified with the scripted count
    // would reject them.
    const Bytes verifier = srp::verifier(srp::private_key(key, salt()));
    const auto proofs = srp::expected_proofs(verifier, fixed_b(), padded_A(),
                                             decode_padded(init["b"].get<std::string>()), kName, salt());
    ASSERT_TRUE(proofs);
    // The rest of the body comes from the fixed vector, and just the two proofs are replaced,
    // because they depend on the row's iteration count.
    json body = idmsa.complete_body(kVectors[0]);
    body["m1"] = Idmsa::base64(proofs->m1);
    body["m2"] = Idmsa::base64(proofs->m2);
    // 409 means that the proof was accepted, as this account still owes a second factor.
    EXPECT_EQ(idmsa.complete(body).status, 409);
  }
}

TEST_F(FakeICloudHttps, ChinaAccountSignsInOnTheGlobalIdmsaHostOnly) {
  FakeAccount li = account(SrpProtocol::s2k, SecondFactor::none);
  li.china = true;
  li.global_idmsa_only = true;
  li.devices = {{.id = "cn-1"}};
  fake.enrol(li);
  // Each variant is a copy with one change. The first keeps the global auth host and takes the
  // China home; the second builds on it and changes the auth host, so the two rows differ in that
  // alone.
  web::Endpoints global_idmsa = endpoints;  // a China account's home, on the global idmsa host
  global_idmsa.home = endpoints.home_cn;
  web::Endpoints china_idmsa = global_idmsa;
  china_idmsa.auth_root = endpoints.auth_root_cn;
  struct Row {
    const char* name;
    // This is a reference, so the Endpoints objects have to outlive the table. Both are locals
    // declared above it.
    const web::Endpoints& via;
    int status;
    const char* host;
  };
  const Row rows[] = {{"China idmsa host", china_idmsa, 401, "idmsa.apple.test.cn"},
                      {"global idmsa host", global_idmsa, 200, "idmsa.apple.test"}};
  // Each row overwrites this. The successful row must stay last, since the accountLogin calls
  // after the loop use its token.
  std::string session_token;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    Browser browser(row.via);
    Idmsa idmsa(browser, row.via);
    const Reply reply = idmsa.sign_in(kVectors[0]);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 401) {
      EXPECT_EQ(first_error_code(reply), "-20101");
    }
    const auto log = fake.exchanges();
    // Two exchanges mean that init passed on both hosts and that the China host refuses at
    // complete. A client finds out only after it has sent its proof.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].host, row.host);
    EXPECT_EQ(log[1].redirect_uri, endpoints.home_cn);
    session_token = idmsa.session_token;
  }

  Browser browser(endpoints);
  fake.reset_counters();
  // The global setup host does not log the account in but names the domain to use. The same token
  // then works on the China host, so the first call did not use it up.
  EXPECT_EQ(account_login(browser, endpoints, session_token).parsed(), (json{{"domainToUse", "iCloud.com.cn"}}));
  EXPECT_EQ(account_login(browser, endpoints, session_token, {}, /*china=*/true).status, 200);
  const auto log = fake.exchanges();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "setup.icloud.test");
  EXPECT_EQ(log[1].host, "setup.icloud.test.cn");
  EXPECT_EQ(log[1].origin, endpoints.home_cn);

  // Without the global idmsa name only the China idmsa host can be reached.
  const web::Endpoints reduced = fake.endpoints_without_global_idmsa();
  Browser fallback(reduced);
  Idmsa unresolved(fallback, reduced);
  // The name does not resolve, so there is a curl error and no HTTP status. The check reads code
  // instead of status for that reason.
  EXPECT_EQ(unresolved.init().code, CURLE_COULDNT_RESOLVE_HOST);
  web::Endpoints reduced_cn = reduced;
  reduced_cn.auth_root = reduced.auth_root_cn;
  // The same Browser is used again with just the auth host changed. init answers 200 here even
  // though this account would be refused at complete, as the first row above showed.
  Idmsa china(fallback, reduced_cn);
  EXPECT_EQ(china.init().status, 200);
}

// With pause2FA, complete still answers 409, but the session may open Find My on the password
// alone. The rows vary the switch, the request and the point at which the offer breaks down.
TEST_F(FakeICloudHttps, PasswordOnlyFindMySessions) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::trusted_device);
  alice.devices = {{.id = "d1"}};
  fake.enrol(alice);
  struct Row {
    const char* name;
    Pause2fa mode;
    bool ask;         // complete sends "pause2FA": true
    bool token;       // the 409 carries a session token
    bool one_factor;  // accountLogin offers canLaunchWithOneFactor (and validate knows the session)
    // The row without a session token holds 0 as a filler. The loop moves on before this field is
    // read.
    int find_my;      // initClient and playSound
  };
  const Row rows[] = {
      {"switch off: pause2FA ignored", Pause2fa::off, true, true, false, 421},
      {"switch on, normal complete", Pause2fa::on, false, true, false, 421},
      {"password-only session", Pause2fa::on, true, true, true, 200},
      {"no session token", Pause2fa::no_session_token, true, false, false, 0},
      {"no one-factor launch", Pause2fa::no_one_factor_launch, true, true, false, 421},
      {"Find My answers 421", Pause2fa::find_my_421, true, true, true, 421},
      {"Find My answers 450", Pause2fa::find_my_450, true, true, true, 450},
  };
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(&Switches::pause2fa, row.mode);
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.init().status, 200);
    json body = idmsa.complete_body(kVectors[0]);
    // When the row does not ask, the key is left out altogether instead of being sent as false.
    if (row.ask) body["pause2FA"] = true;
    const Reply complete = idmsa.complete(body);
    EXPECT_EQ(complete.status, 409);
    EXPECT_EQ(!complete.header("x-apple-session-token").empty(), row.token);
    ASSERT_EQ(fake.complete_calls().size(), 1u);
    EXPECT_EQ(fake.complete_calls()[0].pause2fa, row.ask);
    // No code is pushed by complete in any row, with or without the pause. A push needs its own
    // request.
    EXPECT_EQ(fake.codes_pushed(), 0);
    if (!row.token) continue;

    // The trust token is empty, so the answer is untrusted and asks for a challenge even where
    // Find My works. canLaunchWithOneFactor is the part of the document that varies with the row.
    const json document = account_login(browser, endpoints, idmsa.session_token, "").parsed();
    EXPECT_EQ(document["hsaTrustedBrowser"], false);
    EXPECT_EQ(document["hsaChallengeRequired"], true);
    EXPECT_TRUE(document["webservices"].contains("findme"));
    EXPECT_EQ(document["apps"]["find"].contains("canLaunchWithOneFactor"), row.one_factor);
    auto cookies = browser.cookies();
    EXPECT_EQ(cookies.count("X-APPLE-WEBAUTH-TOKEN"), 0u);
    EXPECT_EQ(cookies.count("X-APPLE-WEBAUTH-LOGIN"), 1u);

    // The offer is no guarantee: the last two rows show canLaunchWithOneFactor and still get 421
    // or 450 from Find My. A client has to handle the refusal as well.
    EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, row.find_my);
    EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "playSound", ring).status, row.find_my);
    const Reply validate = browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)});
    // validate answers 421 whether or not the session is known. Just the body differs, and the
    // exact success and error pair marks a session that was offered the one-factor launch.
    EXPECT_EQ(validate.status, 421);
    EXPECT_EQ(validate.parsed() == (json{{"success", false}, {"error", 1}}), row.one_factor);
    if (row.find_my == 200) {
      Browser stranger(endpoints);  // only that session's cookies open Find My
      EXPECT_EQ(find_my(stranger, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 421);
    }
  }
}

// No account is enrolled, because the test is about the check in front of the handlers. A request
// that passes it then gets its ordinary answer, such as 421 from Find My for a browser without a
// session.
TEST_F(FakeICloudHttps, RequiredClientIdentity) {
  const std::string agent = "Mozilla/5.0 (corvala fake test)";  // what Browser sends
  fake.set(&Switches::required_client, ClientIdentity{agent, "2534Project66", "2534B22"});
  const std::string fmip = fake.fmip_url() + "/fmipservice/client/web/initClient";
  const std::string validate = endpoints.setup + "/validate";
  const std::string labels = "?clientBuildNumber=2534Project66&clientMasteringNumber=2534B22";
  const std::string authorize = endpoints.auth_root + "/appleauth/auth" + authorize_query(endpoints);
  struct Row {
    const char* name;
    std::string method, url;
    std::vector<std::string> headers;
    int status;  // past the check: the answer the request itself earns
  };
  const std::string home = origin(endpoints, false);
  // The hosts are checked differently. idmsa is judged by the User-Agent, Find My insists on the
  // labels, and setup lets missing labels pass but refuses wrong ones.
  const Row rows[] = {
      {"idmsa with a stale User-Agent", "GET", authorize, {"User-Agent: Mozilla/4.0 (stale)"}, 400},
      {"idmsa with the required one", "GET", authorize, {}, 200},
      {"Find My without labels", "POST", fmip, {home}, 400},
      {"Find My with an old build", "POST", fmip + "?clientBuildNumber=2400Project1&clientMasteringNumber=2534B22",
       {home}, 400},
      {"Find My with the labels", "POST", fmip + labels, {home}, 421},
      {"setup without labels", "POST", validate, {home}, 421},
      {"setup with an old mastering number", "POST",
       validate + "?clientBuildNumber=2534Project66&clientMasteringNumber=2400B1", {home}, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    Browser browser(endpoints);
    EXPECT_EQ(browser.send(row.method, row.url, row.method == "POST" ? "{}" : "", row.headers).status, row.status);
    // In this table 400 comes from the identity check alone, so the rejection text has to mention
    // the requirement in exactly those rows.
    EXPECT_EQ(fake.last_rejection().find("required") != std::string::npos, row.status == 400);
  }
  fake.reset_counters();
  Browser browser(endpoints);
  browser.send("GET", authorize, {}, {"User-Agent: Mozilla/4.0 (stale)"});
  browser.send("POST", fmip + labels, "{}", {home});
  browser.send("POST", validate, "{}", {home});
  // Values are listed once, in the order first seen: three requests give two agents, because the
  // last two share one.
  EXPECT_EQ(fake.user_agents_seen(), (std::vector<std::string>{"Mozilla/4.0 (stale)", agent}));
  // The idmsa request adds no entry here. The Find My call gives the full pair, and the setup call
  // without labels is recorded as a pair of empty strings.
  EXPECT_EQ(fake.build_labels_seen(), (std::vector<BuildLabels>{{"2534Project66", "2534B22"}, {"", ""}}));
  // Clearing the switch turns the check off, and the same stale request that was refused above now
  // gets 200.
  fake.set(&Switches::required_client, std::nullopt);
  EXPECT_EQ(browser.send("GET", authorize, {}, {"User-Agent: Mozilla/4.0 (stale)"}).status, 200);
}

// This variant delays the refusal: idmsa and Find My let a wrong client through, and accountLogin
// then blames the session token instead of the client.
TEST_F(FakeICloudHttps, RequiredClientRefusedAtAccountLoginOnly) {
  const std::string agent = "Mozilla/5.0 (corvala fake test)";  // what Browser sends
  fake.set(&Switches::required_client, ClientIdentity{agent, "2534Project66", "2534B22",
                                          IdentityRefusal::account_login_invalid_session_token});
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::none));
  const std::string stale = "User-Agent: Mozilla/4.0 (stale)";
  const json refused = {{"success", false}, {"error", "Invalid Session Token"}};
  // The token is unknown to the fake in every row. The required client therefore gets 421 for it,
  // while a wrong client gets 400 with the Invalid Session Token body, and that difference shows
  // which check answered.
  const std::string login_body =
      json{{"accountCountryCode", "USA"}, {"dsWebAuthToken", "any-token"}, {"extended_login", true}}.dump();
  const std::string home = origin(endpoints, false);
  struct Row {
    const char* name;
    std::string method, url;
    std::vector<std::string> headers;
    int status;
    bool refused;  // the Invalid Session Token answer
  };
  const Row rows[] = {
      {"idmsa with a stale User-Agent passes", "GET", endpoints.auth_root + "/appleauth/auth" + authorize_query(endpoints),
       {stale}, 200, false},
      {"Find My with an old build passes", "POST",
       fake.fmip_url() + "/fmipservice/client/web/initClient?clientBuildNumber=2400Project1", {home}, 421, false},
      {"accountLogin with a stale User-Agent", "POST", endpoints.setup + "/accountLogin", {home, stale}, 400, true},
      {"accountLogin with an old build", "POST", endpoints.setup + "/accountLogin?clientBuildNumber=2400Project1",
       {home}, 400, true},
      {"accountLogin from the required client", "POST", endpoints.setup + "/accountLogin", {home}, 421, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    Browser browser(endpoints);
    const Reply reply = browser.send(row.method, row.url, row.method == "POST" ? login_body : "", row.headers);
    EXPECT_EQ(reply.status, row.status);
    // The whole body is compared, so a different error or an extra key would not count as the
    // refusal.
    EXPECT_EQ(reply.parsed() == refused, row.refused) << reply.body;
    EXPECT_EQ(fake.last_rejection().find("required") != std::string::npos, row.refused);
    if (row.refused) {
      EXPECT_TRUE(reply.header("set-cookie").empty());
    }
  }
  // A whole sign-in under a stale User-Agent looks fine until accountLogin.
  fake.reset_counters();
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  EXPECT_EQ(idmsa.send("GET", authorize_query(endpoints), {}, {stale}).status, 200);
  EXPECT_EQ(idmsa.init().status, 200);
  EXPECT_EQ(fake.user_agents_seen(), (std::vector<std::string>{"Mozilla/4.0 (stale)", agent}));
}

// Before trust, and while new terms wait, accountLogin's service map can lack Find My; the trusted map
// that follows the code names Find My on its own host, which serves the account like the usual one.
TEST_F(FakeICloudHttps, ReducedServiceMapBeforeTrustAndWhileTermsWait) {
  // Four accountLogin answers are compared on one idmsa session: before trust, after trust, with
  // terms pending and with the switch off.
  fake.set(&Switches::reduced_map_pre_trust, true);
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::trusted_device);
  alice.dsid = "20000000051";
  alice.devices = {FakeDevice{.id = "d1"}};
  fake.enrol(alice);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  const json untrusted = account_login(browser, endpoints, idmsa.session_token).parsed();
  EXPECT_EQ(untrusted["hsaTrustedBrowser"], false);
  EXPECT_FALSE(untrusted["webservices"].contains("findme")) << untrusted.dump();

  EXPECT_EQ(idmsa.send("PUT", kDeviceCodePath).status, 202);
  // The code is read after the push, so this holds whether or not the push issued a new one.
  EXPECT_EQ(idmsa.send("POST", kDeviceCodePath, device_code_body(fake.current_code(kName))).status, 204);
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
  // The trust request above supplies the trust token, and accountLogin needs it next to the
  // session token to report a trusted browser.
  const json trusted = account_login(browser, endpoints, idmsa.session_token, idmsa.trust_token).parsed();
  EXPECT_EQ(trusted["hsaTrustedBrowser"], true);
  // The two hosts must differ first, or the next check could not tell which one the map names.
  EXPECT_NE(fake.fmip_url_after_trust(), fake.fmip_url());
  EXPECT_EQ(trusted["webservices"]["findme"]["url"], fake.fmip_url_after_trust());
  EXPECT_EQ(ids_of(find_my(browser, endpoints, fake.fmip_url_after_trust(), "initClient", list_body(true))),
            (std::vector<std::string>{"d1"}));

  alice.terms_pending = true;
  // Enrolling again changes the stored account, yet the session and trust tokens earned before are
  // still accepted, as the trusted answer below shows.
  fake.enrol(alice);
  const json terms = account_login(browser, endpoints, idmsa.session_token, idmsa.trust_token).parsed();
  EXPECT_EQ(terms["hsaTrustedBrowser"], true);
  EXPECT_EQ(terms["termsUpdateNeeded"], true);
  // Find My is missing here although the browser is trusted, so a missing entry does not prove
  // that trust is lacking. termsUpdateNeeded has to be read as well.
  EXPECT_FALSE(terms["webservices"].contains("findme")) << terms.dump();

  // Without the switch every map names Find My on the usual host.
  fake.set(&Switches::reduced_map_pre_trust, false);
  // Terms are still pending at this point. That Find My is back shows that the switch, not the
  // terms alone, takes it off the map.
  const json usual = account_login(browser, endpoints, idmsa.session_token, idmsa.trust_token).parsed();
  EXPECT_EQ(usual["webservices"]["findme"]["url"], fake.fmip_url());
}

// With strict_locale a locale value must be a fixed tag, wherever a request carries one.
TEST_F(FakeICloudHttps, StrictLocaleRefusesSystemLocaleNames) {
  struct Row {
    const char* name;
    std::string header;  // empty: none
    std::string query;   // appended to the authorize query
    int status;
  };
  // A missing value passes, and so do tags with a hyphen or an underscore. C, a charset suffix as
  // in de_DE.UTF-8 and display names get 500. The last row's raw string needs the delimiter x
  // because its text contains a closing parenthesis followed by a quote, which would end a plain
  // one.
  const std::vector<Row> rows = {
      {"no locale value at all", "", "", 200},
      {"Accept-Language with tags", "Accept-Language: de-DE,de;q=0.9,en-US;q=0.8", "", 200},
      {"Accept-Language with a Windows display name", "Accept-Language: Deutsch (Deutschland)", "", 500},
      {"Accept-Language C", "Accept-Language: C", "", 500},
      {"language=de_DE", "", "&language=de_DE", 200},
      {"language from LANG", "", "&language=de_DE.UTF-8", 500},
      {"client info L as a tag", R"(X-Apple-I-FD-Client-Info: {"U":"x","L":"de-DE"})", "", 200},
      {"client info L as a display name", R"x(X-Apple-I-FD-Client-Info: {"U":"x","L":"Deutsch (Deutschland)"})x", "",
       500},
  };
  fake.set(&Switches::strict_locale, true);
  Browser browser(endpoints);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> headers;
    if (!row.header.empty()) headers.push_back(row.header);
    // row.query starts with an ampersand because authorize_query already opens the query string.
    const Reply reply = browser.send("GET", endpoints.auth_root + "/appleauth/auth" + authorize_query(endpoints) + row.query,
                                     {}, headers);
    EXPECT_EQ(reply.status, row.status) << fake.last_rejection();
  }
  fake.set(&Switches::strict_locale, false);
  // The display name that got 500 above passes once the switch is off, so the refusal comes from
  // the switch and not from the request.
  EXPECT_EQ(browser.send("GET", endpoints.auth_root + "/appleauth/auth" + authorize_query(endpoints), {},
                         {"Accept-Language: Deutsch (Deutschland)"})
                .status,
            200);
}

}  // namespace
}  // namespace corvala::testing
