// The web client against the fake Apple, over real HTTPS on 127.0.0.1. Grouped by flow: sign-in,
// two-factor, Find My, state between runs. Each row is there for a fault the others cannot catch.
#include "tests/icloud/web_client_fixture.h"

namespace corvala::web {
namespace {

using corvala::testing::RegionAnswer;

// ---- sign-in ---------------------------------------------------------------------------------

struct SignInRow {
  // Rows fill these fields by position, so a new field belongs at the end with a default.
  // Otherwise the values in every existing row shift.
  const char* name;
  std::function<void(FakeAccount&, FakeICloud&)> arrange;
  std::string typed_apple_id = kAppleId;
  std::string password = kPassword;
  // Matched as a substring of the message. Success needs its own branch in the loop, because an
  // empty string would be found in any message.
  std::string error;             // empty: signed in (maybe waiting for a code)
  // Endpoints left out of the map are not checked. A count of 0 is a real assertion that no such
  // request arrived.
  std::map<Endpoint, int> calls;  // requests the fake must have seen
  // Compared with two sides, the session's requires_2fa() and the fake's record of having
  // prompted. On rows that end in an error it stays false, so a refused sign-in must not have
  // triggered a code either.
  bool code_expected = false;
  // The default does nothing, so the loop can call it for every row. An empty std::function would
  // throw std::bad_function_call there.
  std::function<void(const FakeICloud&)> check = [](const FakeICloud&) {};
};

// The China move as the fake logged it: the global setup host's one accountLogin answer, then
// accountLogin on the China setup host; nothing at the address a redirect would have led to.
void expect_one_move_to_china(const FakeICloud& fake, int global_status) {
  // Host and status pairs in the order they were logged. Comparing whole vectors checks order and
  // number at once: a third login, or China before the global host, makes them unequal.
  std::vector<std::pair<std::string, int>> logins;
  for (const auto& exchange : fake.exchanges()) {
    EXPECT_NE(exchange.host, "www.icloud.test.cn") << "a redirect was followed";
    // Only accountLogin is collected, so the SRP requests made on either host do not disturb the
    // comparison.
    if (exchange.endpoint == Endpoint::account_login) logins.emplace_back(exchange.host, exchange.status);
  }
  EXPECT_EQ(logins, (std::vector<std::pair<std::string, int>>{{"setup.icloud.test", global_status},
                                                              {"setup.icloud.test.cn", 200}}));
}

// Each row prepares the fake, opens a session with the typed name and password, then compares the
// outcome, the code prompt and the request counts. The counts are exact per row, so they rely on
// start_row leaving nothing over from the row before.
TEST_F(WebClientTest, SignInTable) {
  const std::vector<SignInRow> rows = {
      {"account without two-factor", [](FakeAccount& a, FakeICloud&) { a.second_factor = SecondFactor::none; }, kAppleId,
       kPassword, "", {{Endpoint::signin_complete, 1}, {Endpoint::account_login, 1}}},
      {"first run with a device code", [](FakeAccount&, FakeICloud&) {}, kAppleId, kPassword, "",
       {{Endpoint::signin_complete, 1}, {Endpoint::device_code_request, 1}}, true},
      {"mixed-case Apple ID is lowercased before hashing",
       [](FakeAccount& a, FakeICloud&) { a.second_factor = SecondFactor::none; }, "  Alice.Example@EXAMPLE.com ",
       kPassword, "", {{Endpoint::signin_complete, 1}}},
      {"old password: s2k_fo",
       [](FakeAccount& a, FakeICloud&) {
         // Without a second factor the sign-in runs to its end in one call. The row then tests
         // only the password protocol and its iteration count, and no code step can interfere.
         a.second_factor = SecondFactor::none;
         a.protocol = SrpProtocol::s2k_fo;
         a.iterations = 20000;
       },
       kAppleId, kPassword, "", {{Endpoint::signin_complete, 1}}},
      {"wrong password stops after one attempt", [](FakeAccount&, FakeICloud&) {}, kAppleId, "wrong-password",
       "Apple-ID oder Passwort ist falsch (Apple-Code -20101", {{Endpoint::signin_init, 1}, {Endpoint::signin_complete, 1}}},
      {"throttled at init: no retry",
       [](FakeAccount&, FakeICloud& f) { f.add_fault(fault(Endpoint::signin_init, 503)); }, kAppleId,
       kPassword, "keine Anmeldungen", {{Endpoint::signin_init, 1}, {Endpoint::signin_complete, 0}}},
      {"security-key account: no code prompt",
       [](FakeAccount& a, FakeICloud&) { a.second_factor = SecondFactor::security_key; }, kAppleId, kPassword,
       "Sicherheitsschlüssel", {{Endpoint::device_code_request, 0}, {Endpoint::phone_code_request, 0}}},
      {"repair pending", [](FakeAccount& a, FakeICloud&) {
         // The sign-in must complete the repair step by itself and still go on to accountLogin.
         // One request to each shows that neither is skipped or repeated.
         a.second_factor = SecondFactor::none;
         a.repair_pending = true;
       }, kAppleId, kPassword, "", {{Endpoint::repair_complete, 1}, {Endpoint::account_login, 1}}},
      {"terms to accept on icloud.com",
       [](FakeAccount& a, FakeICloud& f) {
         // The status is 200, so the error can only come from reading the body. The arguments of
         // fault are endpoint, status, number of answers and body.
         a.second_factor = SecondFactor::none;
         f.add_fault(fault(Endpoint::account_login, 200, 1, R"({"termsUpdateNeeded":true})"));
       },
       kAppleId, kPassword, "icloud.com/find einmal im Browser", {{Endpoint::account_login, 1}}},
      {"China mainland account switches hosts and signs in again",
       [](FakeAccount& a, FakeICloud&) {
         // Both counts are 2 because the whole sign-in is done once per region: the password proof
         // is given again before the second accountLogin, not carried over from the first host.
         a.second_factor = SecondFactor::none;
         a.china = true;
       },
       kAppleId, kPassword, "", {{Endpoint::signin_complete, 2}, {Endpoint::account_login, 2}}},
      {"China account sent on with a 302: the body counts, one move",
       [](FakeAccount& a, FakeICloud& f) {
         a.second_factor = SecondFactor::none;
         a.china = true;
         f.set(&Switches::region_answer, RegionAnswer::domain_302);
       },
       kAppleId, kPassword, "", {{Endpoint::signin_complete, 2}}, false,
       [](const FakeICloud& f) { expect_one_move_to_china(f, 302); }},
      {"302 with a Location: never followed",
       [](FakeAccount& a, FakeICloud& f) {
         // Here the answer also carries an address to go to. The zero for Endpoint::unknown and
         // the host check in expect_one_move_to_china both look for a request sent there.
         a.second_factor = SecondFactor::none;
         a.china = true;
         f.set(&Switches::region_answer, RegionAnswer::domain_302_with_location);
       },
       kAppleId, kPassword, "", {{Endpoint::signin_complete, 2}, {Endpoint::unknown, 0}}, false,
       [](const FakeICloud& f) { expect_one_move_to_china(f, 302); }},
      {"a region without hosts: named, and nothing sent after it",
       [](FakeAccount& a, FakeICloud& f) {
         // Same start as the other China rows, but the region named in the answer has no hosts to
         // move to. The counts therefore stay at 1 where a successful move gives 2.
         a.second_factor = SecondFactor::none;
         a.china = true;
         f.set(&Switches::region_answer, RegionAnswer::unknown_region_302);
       },
       kAppleId, kPassword, "in der iCloud-Region „iCloud.example“, die Corvala nicht unterstützt",
       {{Endpoint::signin_complete, 1}, {Endpoint::account_login, 1}}, false,
       [](const FakeICloud& f) {
         const auto exchanges = f.exchanges();
         // back() on an empty vector is undefined, so the check has to stop here. ASSERT leaves
         // only this lambda; the loop goes on with the next row.
         ASSERT_FALSE(exchanges.empty());
         // The last logged exchange must be the refused accountLogin itself, which proves that no
         // request followed it, whatever its endpoint.
         EXPECT_EQ(exchanges.back().endpoint, Endpoint::account_login);
         EXPECT_EQ(exchanges.back().status, 302);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row(row.arrange);

    // Declared outside the lambda so that the session outlives error_of and can be examined below.
    // It stays null when open throws.
    std::shared_ptr<ICloudSession> session;
    // error_of turns an exception into its text and gives "(no error)" when nothing was thrown, so
    // success and failure are compared as strings.
    const std::string error = error_of([&] { session = open(row.typed_apple_id, row.password); });
    if (row.error.empty()) {
      EXPECT_EQ(error, "(no error)") << fake.last_rejection();
      // The EXPECT above does not end the test, so a failed sign-in reaches this point with a null
      // session. The check lets the remaining rows still run.
      if (session) {
        EXPECT_EQ(session->requires_2fa(), row.code_expected);
      }
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    EXPECT_EQ(fake.code_prompted(), row.code_expected);
    for (const auto& [endpoint, count] : row.calls)
      EXPECT_EQ(fake.requests(endpoint), count) << testing::endpoint_name(endpoint);
    row.check(fake);
  }
}

// A refused password must wipe what could sign in without it, the trust token, session token and
// web cookies, while the client id survives.
TEST_F(WebClientTest, WrongPasswordForgetsSavedTrustAndCookies) {
  fake.enrol(default_account());
  sign_in_with_code();
  // Without a stored token at this point, the checks for empty tokens at the end would pass
  // without proving anything.
  ASSERT_FALSE(saved()->trust_token.empty());
  // Saved web session cookies would sign in without the password; once they are gone, SRP decides.
  fake.expire_web_session();
  restart();
  EXPECT_NE(error_of([&] { client->open_session(kAppleId, "wrong", dir, SignIn::reuse_saved); }).find("-20101"),
            std::string::npos);
  const auto state = saved();
  // The state must still be readable after the refusal: the tokens are cleared inside the saved
  // session, and the session file is not simply dropped.
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->trust_token.empty());
  EXPECT_TRUE(state->session_token.empty());
  EXPECT_EQ(read_file(files().cookie_jar).find("X-APPLE-WEBAUTH"), std::string::npos);
  // The wipe is selective. This would fail if the saved session were replaced by an empty one.
  EXPECT_FALSE(state->client_id.empty());
}

// A sign-in with a typed password has Apple check it although the saved web session would do without:
// the right password still needs no code (the stored trust goes along), a wrong one is refused.
TEST_F(WebClientTest, CheckingThePasswordSkipsTheSavedWebSessionButKeepsTheTrust) {
  fake.enrol(default_account());
  sign_in_with_code();
  restart();
  // The first sign-in also used SRP. Clearing the counters makes the zero and the one below count
  // the second run alone.
  fake.reset_counters();
  std::shared_ptr<ICloudSession> session;
  EXPECT_EQ(error_of([&] { session = client->open_session(kAppleId, kPassword, dir, SignIn::check_password); }),
            "(no error)");
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->requires_2fa());
  // validate is the request that tries the saved web session, as the reuse tests show. None here,
  // together with one SRP attempt, means that the password really was checked.
  EXPECT_EQ(fake.requests(Endpoint::validate), 0);
  EXPECT_EQ(srp_attempts(), 1);
  // Ringing shows that the session is usable, not merely reported as signed in.
  device(*session, "dev-phone")->play_sound();
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);

  // The stored state is now good in every respect, so only the password can cause the refusal.
  restart();
  EXPECT_NE(error_of([&] { client->open_session(kAppleId, "wrong", dir, SignIn::check_password); }).find("-20101"),
            std::string::npos);
}

TEST_F(WebClientTest, TransportFailuresNameTheirReason) {
  fake.enrol(default_account());
  {
    // A copy, so clearing the CA file affects only the strict client and not the fixture's own.
    Endpoints untrusted = fake.endpoints();
    untrusted.ca_file.clear();  // the system store does not know the test CA
    WebClient strict(untrusted);
    const std::string error = error_of([&] { strict.open_session(kAppleId, kPassword, dir, SignIn::reuse_saved); });
    EXPECT_NE(error.find("sichere Verbindung"), std::string::npos) << error;
  }
  // With the server stopped the connection itself fails, which must give another message than the
  // certificate failure above.
  fake.stop();
  const std::string error = error_of([&] { open(); });
  EXPECT_NE(error.find("Keine Verbindung zu Apple: "), std::string::npos) << error;
  fake.start();
}

// ---- two-factor ------------------------------------------------------------------------------

struct CodeRow {
  const char* name;
  std::function<void(FakeAccount&, FakeICloud&)> arrange;
  // Each code before the last must be rejected without ending the session. A row with one code
  // tests acceptance only.
  std::vector<std::string> codes;  // typed in order; the last one is right
  std::map<Endpoint, int> calls;
};

// Walks each row from the prompt through the codes to trust and a device list. The request counts
// show that a wrong code costs one more submission and not a new sign-in.
TEST_F(WebClientTest, TwoFactorTable) {
  const std::vector<CodeRow> rows = {
      {"device code, 204", [](FakeAccount&, FakeICloud&) {}, {kCode},
       {{Endpoint::device_code_request, 1}, {Endpoint::device_code_submit, 1}, {Endpoint::trust, 1}}},
      {"wrong then right code: no new SRP", [](FakeAccount&, FakeICloud&) {}, {"999999", kCode},
       {{Endpoint::device_code_submit, 2}, {Endpoint::signin_init, 1}, {Endpoint::trust, 1}}},
      {"right code answered 409 valid:true",
       [](FakeAccount&, FakeICloud& f) { f.set(&Switches::code_answer, CodeAnswer::conflict_valid); }, {kCode},
       {{Endpoint::device_code_submit, 1}, {Endpoint::trust, 1}}},
      {"409 valid:true without a session token",
       [](FakeAccount&, FakeICloud& f) { f.set(&Switches::code_answer, CodeAnswer::conflict_valid_no_token); }, {kCode},
       {{Endpoint::device_code_submit, 1}, {Endpoint::trust, 1}}},
      {"SMS-only account, options as classic JSON/HTML",
       [](FakeAccount& a, FakeICloud& f) {
         // The account has no trusted device, so the client must ask for the code by phone. The
         // zero for device_code_request checks that it does not try the device route first.
         a.second_factor = SecondFactor::sms_only;
         a.phone_id = 3;
         f.set(&Switches::options_layout, OptionsLayout::classic);
       },
       {kCode}, {{Endpoint::phone_code_request, 1}, {Endpoint::phone_code_submit, 1}, {Endpoint::device_code_request, 0}}},
      {"SMS-only account, options nested (2026 layout)",
       [](FakeAccount& a, FakeICloud& f) {
         a.second_factor = SecondFactor::sms_only;
         f.set(&Switches::options_layout, OptionsLayout::nested);
       },
       {"111111", kCode}, {{Endpoint::phone_code_request, 1}, {Endpoint::phone_code_submit, 2}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row(row.arrange);

    auto session = open();
    // Ends the whole test, not just the row, because everything below needs a session that waits
    // for a code.
    ASSERT_TRUE(session->requires_2fa()) << fake.last_rejection();
    for (size_t i = 0; i < row.codes.size(); ++i) {
      // Doubles as the expected result. With the codes {"999999", kCode}, i = 0 gives 1 == 2, so
      // false is expected; i = 1 gives 2 == 2, so true.
      const bool last = i + 1 == row.codes.size();
      EXPECT_EQ(session->validate_2fa_code(row.codes[i]), last) << fake.last_rejection();
    }
    // An accepted code does not make the session trusted yet. That takes the separate
    // trust_session() call, and the order of the two is part of what is tested.
    EXPECT_FALSE(session->is_trusted_session());
    const std::string error = error_of([&] { session->trust_session(); });
    EXPECT_EQ(error, "(no error)") << fake.last_rejection();
    EXPECT_TRUE(session->is_trusted_session());
    // Listing after the trust step proves that the web session works, beyond what the flags say.
    EXPECT_EQ(session->devices().size(), 3u);
    for (const auto& [endpoint, count] : row.calls)
      EXPECT_EQ(fake.requests(endpoint), count) << testing::endpoint_name(endpoint);
  }
}

TEST_F(WebClientTest, CodeFailuresTable) {
  struct Row {
    const char* name;
    SecondFactor second_factor;
    Fault fault;
    std::string error;
  };
  const Row rows[] = {
      {"code accepted with 412, trust then refused: the account needs an acknowledgement",
       SecondFactor::trusted_device,
       fault(Endpoint::device_code_submit, 412, 1, R"({"securityCode":{"valid":true}})"), "auf icloud.com anmelden"},
      {"too many codes", SecondFactor::trusted_device,
       fault(Endpoint::device_code_submit, 423, 1, R"({"securityCode":{"tooManyCodesValidated":true}})"),
       "vorübergehend gesperrt"},
      {"SMS cannot be sent to this number", SecondFactor::sms_only,
       fault(Endpoint::phone_code_request, 412, 1, R"({"service_errors":[{"code":"-28248"}]})"),
       "keine SMS mit dem Bestätigungscode senden (Apple-Code -28248, HTTP 412)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Captures the row by reference, so it must be run before the loop moves on. The fault is
    // added in the same step that sets the account, before open() sends anything.
    start_row([&](FakeAccount& account, FakeICloud& f) {
      account.second_factor = row.second_factor;
      f.add_fault(row.fault);
    });
    const std::string error = error_of([&] {
      // The whole flow sits in one error_of because the rows fail at different steps: the SMS row
      // already when the code is requested, the others at or after submission. If a code were
      // merely rejected, trust would be skipped and "(no error)" would fail the match.
      auto session = open();
      if (session->validate_2fa_code(kCode)) session->trust_session();
    });
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

TEST_F(WebClientTest, GetApiSignsInListsAndRingsThroughTheRealClient) {
  fake.enrol(default_account());
  int prompts = 0;
  // get_api works in SESSION_DIR, like the program.
  auto door = std::make_unique<SessionDoor>("Alice.Example@example.com");
  ASSERT_TRUE(door->open());
  auto session = get_api(*client, *door, kPassword, [&] {
    // Counts how often get_api asks. Both runs share the counter, so a prompt in the second run
    // would raise it to 2.
    ++prompts;
    return std::optional<std::string>(kCode);
  });
  const auto entries = list_ios_devices(*session);
  // The default account holds three devices. The Mac among them is filtered out here, while
  // devices() would still return it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Alices iPhone");
  EXPECT_EQ(entries[1].model, "iPad Pro");
  entries[1]._device->play_sound();
  ASSERT_EQ(fake.play_sound_calls().size(), 1u);
  EXPECT_EQ(fake.play_sound_calls()[0].device_id, "dev-ipad");
  EXPECT_EQ(fake.play_sound_calls()[0].subject, "Find My iPhone Alert");
  EXPECT_TRUE(fake.play_sound_calls()[0].fmly);
  EXPECT_EQ(prompts, 1);
  // The session is let go before the door closes, in both runs, so no session is still at work on
  // the files when the door is done with them.
  session.reset();
  door->close();

  // The next run unseals, reuses the trusted state and never asks.
  restart();
  door = std::make_unique<SessionDoor>("Alice.Example@example.com");
  ASSERT_TRUE(door->open());
  session = get_api(*client, *door, kPassword, [&] {
    ++prompts;
    // Gives no code, so a second run that did need one could not quietly succeed.
    return std::optional<std::string>();
  });
  EXPECT_EQ(list_ios_devices(*session).size(), 2u);
  EXPECT_EQ(prompts, 1);
  session.reset();
  door->close();
}

// ---- Find My ---------------------------------------------------------------------------------

struct RingRow {
  const char* name;
  std::vector<Fault> faults;
  std::string error;  // empty: rang
  // Includes the attempts that were answered with a fault. One 421 followed by success makes 2;
  // two make 3.
  int play_requests;
  int extra_srp;      // SRP sign-ins caused by the fault
  // Runs after the device has been fetched and the counters cleared, so it changes the server's
  // side under a session that is already open.
  std::function<void(FakeICloud&)> arrange = [](FakeICloud&) {};
};

// Fixes the retry limits for a ring: which statuses are repeated, how often, and whether signing
// in again costs an SRP attempt. The sound request count guards against loops and against
// repeating a request that must be sent once.
TEST_F(WebClientTest, RingTable) {
  const std::vector<RingRow> rows = {
      {"plain ring: list and play", {}, "", 1, 0},
      {"421 once: repeated on a new connection, no re-auth", {fault(Endpoint::play_sound, 421)}, "", 2, 0},
      {"421 twice: cheap re-auth, one retry", {fault(Endpoint::play_sound, 421, 2)}, "", 3, 0},
      {"421 three times: error, no loop", {fault(Endpoint::play_sound, 421, 3)}, "abgelaufen (HTTP 421)", 3, 0},
      {"450 once: accountLogin with the stored token, one retry, no SRP", {fault(Endpoint::play_sound, 450)}, "", 2,
       0},
      {"450 twice: the link is the likely cause, no loop", {fault(Endpoint::play_sound, 450, 2)},
       "mobile Daten oder ein VPN", 2, 0},
      {"450 and the session token gone: SRP with the trust token", {fault(Endpoint::play_sound, 450)}, "", 2, 1,
       [](FakeICloud& f) { f.expire_session_tokens(); }},
      {"401 is never retried", {fault(Endpoint::play_sound, 401)}, "HTTP 401", 1, 0},
      {"503 is never retried", {fault(Endpoint::play_sound, 503)}, "HTTP 503", 1, 0},
      {"500: unexpected answer", {fault(Endpoint::play_sound, 500)}, "Unerwartete Antwort von Apple (HTTP 500)",
       1, 0},
      {"cookies expired while open: 421, new connection, stored session token, retry", {}, "", 3, 0,
       [](FakeICloud& f) { f.expire_web_cookies(); }},
      {"web session expired while open: 421, new connection, SRP with the trust token, retry", {}, "", 3, 1,
       [](FakeICloud& f) { f.expire_web_session(); }},
      {"450 and trust expired: no code is sent that nobody can type in", {fault(Endpoint::play_sound, 450)},
       "neuen Bestätigungscode", 1, 1, [](FakeICloud& f) {
         // Removes both ways back without a code. One SRP attempt is still made, but as it could
         // only end in a prompt, the ring fails after its single request.
         f.expire_trust_tokens();
         f.expire_session_tokens();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row();
    // Signing in, restarting and opening again makes the ring use a session resumed from saved
    // files, as in a normal later run.
    sign_in_with_code();
    restart();
    auto session = open();
    auto phone = device(*session, "dev-phone");
    ASSERT_TRUE(phone);
    // The counters are cleared before the faults go in and after the device was fetched. Requests
    // made to get this far would otherwise spoil the exact counts below.
    fake.clear_faults();
    fake.reset_counters();
    for (const auto& fault : row.faults) fake.add_fault(fault);
    row.arrange(fake);

    const std::string error = error_of([&] { phone->play_sound(); });
    if (row.error.empty()) {
      EXPECT_EQ(error, "(no error)") << fake.last_rejection();
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    EXPECT_EQ(fake.requests(Endpoint::play_sound), row.play_requests);
    EXPECT_EQ(srp_attempts(), row.extra_srp);
    // Holds for every row, also those that sign in again: nobody is there to type a code during a
    // ring.
    EXPECT_FALSE(fake.code_prompted());
    // A connection that answered 421 carries nothing more.
    for (const auto& exchange : fake.exchanges())
      EXPECT_FALSE(exchange.misdirected_again) << testing::endpoint_name(exchange.endpoint);
  }
}

TEST_F(WebClientTest, RequestsPerRing) {
  fake.enrol(default_account());
  auto session = sign_in_with_code();
  // Stops at the first match. If the phone were missing, no sound would be requested and the
  // totals below would be one short.
  auto ring = [this](ICloudSession& s) {
    for (const auto& entry : list_ios_devices(s))
      if (entry.id == "dev-phone") return entry._device->play_sound();
  };
  fake.reset_counters();
  // The client's counter keeps running and already includes the sign-in, so the difference is
  // taken here. After restart() the client is new and its plain total is compared.
  auto before = client->requests_sent();
  ring(*session);  // list, play
  // The fake and the client count separately. Agreement shows that no request was sent that the
  // server did not see, and none was hidden from the client's counter.
  EXPECT_EQ(fake.total_requests(), 2);
  EXPECT_EQ(client->requests_sent() - before, 2u);

  session.reset();
  restart();
  fake.reset_counters();
  ring(*open());  // validate, list, play
  EXPECT_EQ(fake.total_requests(), 3);
  EXPECT_EQ(client->requests_sent(), 3u);
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);
}

TEST_F(WebClientTest, FamilyDevicesRingWithFmlyAndLoadingListIsRefreshed) {
  FakeAccount account = default_account();
  // The family part of the list is not ready at first, so finding dev-bo below requires the client
  // to ask again instead of trusting the first answer.
  account.family_loading_once = true;
  FakeDevice family;
  family.id = "dev-bo";
  family.name = "Bos iPhone";
  family.family = true;
  account.devices.push_back(family);
  fake.enrol(account);
  auto session = sign_in_with_code();
  auto bo = device(*session, "dev-bo");
  ASSERT_TRUE(bo);
  bo->play_sound();
  ASSERT_EQ(fake.play_sound_calls().size(), 1u);
  EXPECT_EQ(fake.play_sound_calls()[0].status, 200);
  // The flag does not mark family devices alone: the user's own iPad is rung with it too, in the
  // get_api test.
  EXPECT_TRUE(fake.play_sound_calls()[0].fmly);
}

TEST_F(WebClientTest, AccountWithoutFindMyAndDeviceWithoutSound) {
  FakeAccount account = default_account();
  account.devices[0].can_play_sound = false;
  fake.enrol(account);
  auto session = sign_in_with_code();
  fake.reset_counters();
  EXPECT_NE(error_of([&] { device(*session, "dev-phone")->play_sound(); }).find("keinen Ton"), std::string::npos);
  // The refusal comes from the client, using what the list said about the device. No sound request
  // reaches the server.
  EXPECT_EQ(fake.requests(Endpoint::play_sound), 0);

  account.find_my = false;
  fake.enrol(account);
  restart();
  // The account is enrolled anew, so the state saved by the first half is deleted. The second
  // sign-in then goes through the code step again like a first run.
  std::filesystem::remove_all(dir);
  auto other = sign_in_with_code();
  EXPECT_NE(error_of([&] { other->devices(); }).find("„Wo ist?“ ist für dieses Apple-Konto nicht eingeschaltet"),
            std::string::npos);
}

TEST_F(WebClientTest, TwoRingsAtOnceOnOneSession) {
  fake.enrol(default_account());
  auto session = sign_in_with_code();
  auto phone = device(*session, "dev-phone");
  auto ipad = device(*session, "dev-ipad");
  // std::launch::async forces a real thread. With the default policy the call might be deferred
  // until get(), and the two rings would run one after the other.
  auto first = std::async(std::launch::async, [&] { phone->play_sound(); });
  auto second = std::async(std::launch::async, [&] { ipad->play_sound(); });
  // get() rethrows what the thread threw, so a failed ring fails the test here and not only
  // through the count.
  first.get();
  second.get();
  EXPECT_EQ(fake.play_sound_calls().size(), 2u);
}

TEST_F(WebClientTest, CancelStopsARunningRequestAtOnceAndLaterOnesFail) {
  fake.enrol(default_account());
  auto session = sign_in_with_code();
  // Held for ten seconds, far beyond the three allowed below, so a listing that ends in time was
  // ended by the cancel and not by the answer.
  fake.add_fault(fault(Endpoint::init_client, 0, 1, {}, std::chrono::seconds(10)));
  auto listing = std::async(std::launch::async, [&] { return error_of([&] { session->devices(); }); });
  // Wait until the request is being held by the fake.
  for (int i = 0; i < 2000 && fake.requests(Endpoint::init_client) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above gives up after 2000 times 5 ms, ten seconds. The clock starts only now, so that
  // wait is not counted as time taken by the cancel.
  const auto start = std::chrono::steady_clock::now();
  client->cancel();
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(listing.get().find("abgebrochen"), std::string::npos);
  // Cancelling is lasting for this client: a new sign-in on it fails as well, not just the request
  // that was running.
  EXPECT_NE(error_of([&] { open(); }).find("abgebrochen"), std::string::npos);
  fake.clear_faults();
}

// ---- state between runs ----------------------------------------------------------------------

TEST_F(WebClientTest, RestartAfterEveryStepResumesFromTheTwoFilesAlone) {
  fake.enrol(default_account());

  // Prompted, but the code never entered: the next run starts over and asks again.
  ASSERT_TRUE(open()->requires_2fa());
  // Drops the client that was waiting for a code. The fake was prompted, but nothing typed later
  // can refer to that run.
  restart();
  auto session = open();
  ASSERT_TRUE(session->requires_2fa());
  ASSERT_TRUE(session->validate_2fa_code(kCode));
  session->trust_session();
  session.reset();

  // From here on no run needs a code or the password proof again.
  fake.reset_counters();
  // One run per step, each with a new client. The empty first step checks that opening and leaving
  // without doing anything also keeps the saved state usable.
  const std::function<void(ICloudSession&)> steps[] = {
      [](ICloudSession&) {},
      [](ICloudSession& s) { EXPECT_EQ(s.devices().size(), 3u); },
      [&](ICloudSession& s) { device(s, "dev-ipad")->play_sound(); },
      [&](ICloudSession& s) { device(s, "dev-phone")->play_sound(); },
  };
  for (const auto& step : steps) {
    restart();
    auto resumed = open();
    EXPECT_FALSE(resumed->requires_2fa());
    EXPECT_TRUE(resumed->is_trusted_session());
    step(*resumed);
  }
  EXPECT_EQ(srp_attempts(), 0);
  EXPECT_FALSE(fake.code_prompted());
  // Two of the four steps ring, and the counters were cleared before the first, so the total also
  // shows that no run rang twice.
  EXPECT_EQ(fake.play_sound_calls().size(), 2u);

  // Exactly the two files, named like the session vault's, and no password in them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order. The vault's names are not sorted, so the comparison
  // also expects its first path to come first alphabetically.
  std::sort(names.begin(), names.end());
  const auto vault = _session_file_paths(kAppleId);
  // Comparing the full list catches leftovers too: a temporary file that was not renamed or
  // removed would appear as a third name.
  EXPECT_EQ(names, (std::vector<std::string>{vault[0].filename().string(), vault[1].filename().string()}));
  for (const auto& file : {files().cookie_jar, files().session})
    EXPECT_TRUE(read_file(file).find(kPassword) == std::string::npos);
}

TEST_F(WebClientTest, FilesAreWrittenAsEachResponseArrivesAndNotWhenTheSessionGoesAway) {
  fake.enrol(default_account());
  auto session = sign_in_with_code();
  auto phone = device(*session, "dev-phone");
#ifndef _WIN32
  // Windows has no such mode bits (the access list of the user's profile keeps others out); its std::filesystem
  // reports only whether a file is read-only.
  for (const auto& file : {files().cookie_jar, files().session}) {
    // The mask keeps only the owner, group and other bits. Equality then means exactly 0600, so
    // any extra right fails as surely as a missing one.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
#endif
  // The session vault seals (removes) the plain files while the session lives on.
  std::filesystem::remove(files().cookie_jar);
  std::filesystem::remove(files().session);
  // Device, session and client are released in turn, so each destructor gets its chance to write.
  // If one did, a plain copy would reappear beside the sealed one.
  phone.reset();
  session.reset();
  client.reset();
  EXPECT_FALSE(std::filesystem::exists(files().cookie_jar));
  EXPECT_FALSE(std::filesystem::exists(files().session));
}

struct ReuseRow {
  const char* name;
  // Runs while no client exists. It may expire things on the server, damage the files on disk, or
  // both.
  std::function<void(FakeICloud&, const StateFiles&)> between_runs;
  std::map<Endpoint, int> calls;
  bool code_expected = false;
};

// Shows how far the client has to fall back for each kind of loss: validate with cookies,
// accountLogin with the session token, SRP with the trust token, and last a new code.
TEST_F(WebClientTest, ReuseOfSavedStateTable) {
  auto to_crlf = [](const std::filesystem::path& file) {
    std::string text = read_file(file), out;
    // Turns each "\n" into "\r\n" and copies every other character unchanged, so "a\nb" becomes
    // "a\r\nb".
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file_atomically(file, out);
  };
  const std::vector<ReuseRow> rows = {
      {"trusted cookies: validate only", [](FakeICloud&, const StateFiles&) {},
       {{Endpoint::validate, 1}, {Endpoint::account_login, 0}, {Endpoint::signin_init, 0}}},
      {"files with CRLF line ends", [&](FakeICloud&, const StateFiles& f) {
         // Both files are converted, because the cookie jar and the session file are read
         // separately and either could stumble over the extra character.
         to_crlf(f.cookie_jar);
         to_crlf(f.session);
       },
       {{Endpoint::validate, 1}, {Endpoint::signin_init, 0}}},
      {"cookies expired, session token valid", [](FakeICloud& f, const StateFiles&) { f.expire_web_cookies(); },
       {{Endpoint::validate, 1}, {Endpoint::account_login, 1}, {Endpoint::signin_init, 0}}},
      {"cookie jar lost, session token valid",
       [](FakeICloud&, const StateFiles& f) { std::filesystem::remove(f.cookie_jar); },
       {{Endpoint::validate, 0}, {Endpoint::account_login, 1}, {Endpoint::signin_init, 0}}},
      {"corrupt cookie jar", [](FakeICloud&, const StateFiles& f) { write_file_atomically(f.cookie_jar, "\x01garbage\tx\n"); },
       {{Endpoint::validate, 0}, {Endpoint::account_login, 1}, {Endpoint::signin_init, 0}}},
      {"web session expired, trust valid: SRP without a code", [](FakeICloud& f, const StateFiles&) { f.expire_web_session(); },
       {{Endpoint::signin_complete, 1}}},
      {"trust expired too: a new code", [](FakeICloud& f, const StateFiles&) {
         // With the web session gone the password is needed, and with the trust gone it is not
         // enough. Hence one SRP sign-in and a code.
         f.expire_web_session();
         f.expire_trust_tokens();
       },
       {{Endpoint::signin_complete, 1}}, true},
      {"accountLogin untrusted although SRP was: a code", [](FakeICloud& f, const StateFiles&) {
         f.expire_web_session();
         f.force_untrusted_account_login();
       },
       {{Endpoint::signin_complete, 1}, {Endpoint::account_login, 2}}, true},
      {"session file empty: fresh start", [](FakeICloud&, const StateFiles& f) { write_file_atomically(f.session, ""); },
       {{Endpoint::validate, 0}, {Endpoint::signin_complete, 1}}, true},
      {"session file corrupt: fresh start", [](FakeICloud&, const StateFiles& f) { write_file_atomically(f.session, "{\"format\":1,"); },
       {{Endpoint::validate, 0}, {Endpoint::signin_complete, 1}}, true},
      {"both files missing: fresh start", [](FakeICloud&, const StateFiles& f) {
         std::filesystem::remove(f.cookie_jar);
         std::filesystem::remove(f.session);
       },
       {{Endpoint::validate, 0}, {Endpoint::signin_complete, 1}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row();
    sign_in_with_code();
    // The old client has to be gone before the files are changed, or it could still write over the
    // damage the row is about to do.
    client.reset();
    row.between_runs(fake, files());
    fake.reset_counters();
    restart();

    std::shared_ptr<ICloudSession> session;
    // Lost or corrupt files must never surface as an error. Even the fresh-start rows are expected
    // to open, only waiting for a code.
    EXPECT_EQ(error_of([&] { session = open(); }), "(no error)") << fake.last_rejection();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->requires_2fa(), row.code_expected);
    // A session that still waits for a code cannot ring, so only the others are tried out.
    if (!row.code_expected) {
      device(*session, "dev-phone")->play_sound();
      EXPECT_EQ(fake.play_sound_calls().size(), 1u);
    }
    for (const auto& [endpoint, count] : row.calls)
      EXPECT_EQ(fake.requests(endpoint), count) << testing::endpoint_name(endpoint);
  }
}

TEST_F(WebClientTest, AnotherAppleIdSharingTheFileNamesIsNotSignedInByTheseCookies) {
  fake.enrol(default_account());
  sign_in_with_code();
  FakeAccount other = default_account();
  other.apple_id = "alice.exampl.e@example.com";  // same stem, another account
  other.password = "another-password";
  other.second_factor = SecondFactor::none;
  other.devices = {default_account().devices[2]};  // a Mac only: listed, but nothing to ring
  fake.enrol(other);
  // The test means something only if both accounts map to the same files. Were the names
  // different, the second account would find no foreign cookies at all.
  ASSERT_EQ(state_files(dir, other.apple_id).session, files().session);
  fake.reset_counters();
  restart();
  auto session = client->open_session(other.apple_id, other.password, dir, SignIn::reuse_saved);
  // The saved cookies are not even tried for another Apple ID. The single SRP attempt shows that
  // the other account signed in with its own password.
  EXPECT_EQ(fake.requests(Endpoint::validate), 0);
  EXPECT_EQ(srp_attempts(), 1);
  EXPECT_TRUE(list_ios_devices(*session).empty());
}

}  // namespace
}  // namespace corvala::web
