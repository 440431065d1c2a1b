// How the web client meets Apple as it behaves since 2025-2026, against the fake Apple: what each
// refusal at sign-in means and what it leaves in the session file, the code deliveries, Find My's
// 421/450/terms answers, China hosts, the client's one identity, and the password-only ring.
#include "icloud/web/client_identity.h"
#include "tests/icloud/web_client_fixture.h"

namespace corvala::web {
namespace {

using corvala::testing::AccountLock;
using corvala::testing::ClientIdentity;
using corvala::testing::CodeAnswer;
using corvala::testing::Delivery;
using corvala::testing::Pause2fa;
using corvala::testing::PhoneRequestAnswer;

// ---- what a refusal at sign-in means, and what stays saved ------------------------------------

struct RefusalRow {
  const char* name;
  // Applied after the first sign-in has been saved. It changes a local account, which is then
  // enrolled again, and the fake directly.
  std::function<void(FakeAccount&, FakeICloud&)> arrange;
  std::string error;                // empty: signed in
  // Only the endpoints listed here are compared. An entry of 0 says the request must not be sent;
  // an endpoint that is not listed may be called any number of times.
  std::map<Endpoint, int> calls;    // requests of the second sign-in
  // False demands more than a changed token: the saved trust token must then be empty. The client
  // id has to stay the same in both cases.
  bool trust_kept = true;           // trust token and client id still saved afterwards
  // False opens with SignIn::reuse_saved instead, which the rows about validate and accountLogin
  // need, since their subject is the saved session being tried before a password sign-in.
  bool check_password = true;       // straight to SRP, as the settings do
  // Set: the request after which nothing more may be sent; the state files end byte for byte as the
  // run found them, and the message tells neither to wait nor to try again later.
  std::optional<Endpoint> last_request = std::nullopt;
};

// Takes the fault by value and returns it, so that it can wrap a fault(...) call inside a table
// row.
Fault with_header(Fault f, std::string name, std::string value) {
  f.headers.emplace_back(std::move(name), std::move(value));
  return f;
}

// Each row first signs in with a code, so that a trusted session is on disk, and notes the saved
// state. Then Apple's side is changed, the counters are cleared and a new client signs in again.
// That second sign-in is judged by its message, its request counts and what it leaves in the
// files.
TEST_F(WebClientTest, RefusalsAtSignInTable) {
  // A usable count is written to the account's iterations as well, so that the account and the
  // answer agree on it and the proof can succeed. Other values go into the answer alone, because
  // the client is expected to stop before it sends a proof. The integer check comes first, so 1.5
  // and the string "20000" never reach the range comparison.
  auto iteration = [](nlohmann::json value) {
    return [value](FakeAccount& a, FakeICloud&) {
      a.iteration_answer = value;
      if (value.is_number_integer() && value.get<long long>() >= 1 && value.get<long long>() <= 1'000'000)
        a.iterations = value.get<int>();
    };
  };
  // Captures the list by value, because the lambda runs long after the parameter is gone. A fault
  // answers once unless its count says otherwise: fault(Endpoint::signin_init, 401, 2) refuses the
  // first init and its repeat, which is why that row expects two init requests and no complete.
  auto faults = [](std::vector<Fault> list) {
    return [list](FakeAccount&, FakeICloud& f) {
      for (const Fault& one : list) f.add_fault(one);
    };
  };
  auto locked = [](AccountLock where) {
    return [where](FakeAccount&, FakeICloud& f) { f.set(&Switches::account_lock, where); };
  };
  // Fields are filled by position, so a row that sets last_request has to spell out trust_kept and
  // check_password before it. A trailing "true, false" therefore reads: trust kept, saved session
  // tried first.
  const std::vector<RefusalRow> rows = {
      {"init 401 once: a new idmsa conversation, then signed in", faults({fault(Endpoint::signin_init, 401)}), "",
       {{Endpoint::authorize_signin, 2}, {Endpoint::signin_init, 2}, {Endpoint::signin_complete, 1}}},
      {"init 401 twice: Apple refused to start, password never called wrong",
       faults({fault(Endpoint::signin_init, 401, 2)}), "Beginn der Anmeldung abgelehnt",
       {{Endpoint::signin_init, 2}, {Endpoint::signin_complete, 0}}},
      {"init 200 with X-Apple-I-Rscd 401 is a 401, not a challenge",
       faults({with_header(fault(Endpoint::signin_init, 200), "X-Apple-I-Rscd", "401")}), "",
       {{Endpoint::signin_init, 2}, {Endpoint::signin_complete, 1}}},
      {"complete 403: refused for now, no retry", faults({fault(Endpoint::signin_complete, 403)}), "vorerst abgelehnt",
       {{Endpoint::signin_init, 1}, {Endpoint::signin_complete, 1}}},
      {"init 429 with Retry-After: the wait is named",
       faults({with_header(fault(Endpoint::signin_init, 429), "Retry-After", "120")}), "in etwa 2 Minuten",
       {{Endpoint::signin_init, 1}, {Endpoint::signin_complete, 0}}},
      {"complete 400: an unexpected answer", faults({fault(Endpoint::signin_complete, 400)}),
       "Unerwartete Antwort von Apple (HTTP 400)", {{Endpoint::signin_complete, 1}}},
      {"complete 200 with X-Apple-I-Rscd 401: the wrong password after all",
       faults({with_header(fault(Endpoint::signin_complete, 200), "X-Apple-I-Rscd", "401")}),
       "Apple-ID oder Passwort ist falsch", {{Endpoint::signin_complete, 1}, {Endpoint::account_login, 0}}, false},
      {"validate 503: stop, no SRP", faults({fault(Endpoint::validate, 503)}), "keine Anmeldungen",
       {{Endpoint::validate, 1}, {Endpoint::authorize_signin, 0}, {Endpoint::signin_init, 0}}, true, false},
      {"accountLogin 503: stop, no SRP",
       [](FakeAccount&, FakeICloud& f) {
         // With good web cookies the run would have no need of accountLogin and the 503 would not
         // be met. Only the cookies expire, so the run gets past validate with the stored session
         // token in hand.
         f.expire_web_cookies();
         f.add_fault(fault(Endpoint::account_login, 503));
       },
       "keine Anmeldungen", {{Endpoint::account_login, 1}, {Endpoint::authorize_signin, 0}, {Endpoint::signin_init, 0}},
       true, false},
      {"accountLogin 429: stop, no SRP",
       [](FakeAccount&, FakeICloud& f) {
         f.expire_web_cookies();
         // This fault carries no Retry-After, so the message can only speak of some minutes. The
         // init row above sends 120 seconds and expects "in etwa 2 Minuten".
         f.add_fault(fault(Endpoint::account_login, 429));
       },
       "in einigen Minuten", {{Endpoint::account_login, 1}, {Endpoint::signin_init, 0}}, true, false},
      {"validate 421: straight on to the session token, no repeat", faults({fault(Endpoint::validate, 421)}), "",
       {{Endpoint::validate, 1}, {Endpoint::account_login, 1}, {Endpoint::signin_init, 0}}, true, false},
      {"complete 403 -20209: the account is locked, nothing sent after it", locked(AccountLock::complete_403),
       "auf iforgot.apple.com", {{Endpoint::signin_complete, 1}, {Endpoint::account_login, 0}}, true, true,
       Endpoint::signin_complete},
      {"init 403 -20209: the same, before the proof", locked(AccountLock::init_403), "auf iforgot.apple.com",
       {{Endpoint::signin_init, 1}, {Endpoint::signin_complete, 0}}, true, true, Endpoint::signin_init},
      {"complete 200 with X-Apple-I-Rscd 403 and -20209: the same", locked(AccountLock::complete_200_rscd_403),
       "auf iforgot.apple.com", {{Endpoint::signin_complete, 1}, {Endpoint::account_login, 0}}, true, true,
       Endpoint::signin_complete},
      {"-20209 after the saved session was turned away: no second sign-in",
       [](FakeAccount&, FakeICloud& f) {
         // Goes further than expire_web_cookies: accountLogin turns the stored session token away
         // as well. The run is thus forced into the password sign-in, where the lock is waiting.
         f.expire_web_session();
         f.set(&Switches::account_lock, AccountLock::complete_403);
       },
       "auf iforgot.apple.com", {{Endpoint::validate, 1}, {Endpoint::account_login, 1}, {Endpoint::signin_complete, 1}},
       true, false, Endpoint::signin_complete},
      {"iteration 1 signs in", iteration(1), "", {{Endpoint::signin_complete, 1}}},
      {"iteration 1 000 000 signs in", iteration(1'000'000), "", {{Endpoint::signin_complete, 1}}},
  };
  // The const table is copied so that the rows built in the loop below can be appended.
  std::vector<RefusalRow> all = rows;
  // 0 and 1,000,001 lie just outside the accepted range of 1 to 1,000,000, whose two ends sign in
  // above. 2147483648 is one more than a signed 32-bit integer holds, so a narrowing conversion
  // would show. 1.5 and "20000" have the wrong type. Each one must end the run after init, before
  // any complete.
  for (const nlohmann::json& bad : {nlohmann::json(0), nlohmann::json(-1), nlohmann::json(1'000'001),
                                    nlohmann::json(2147483648LL), nlohmann::json(1.5), nlohmann::json("20000")}) {
    all.push_back({"iteration out of range", iteration(bad), "Unerwartete Antwort von Apple (ungültige Zahl",
                   {{Endpoint::signin_init, 1}, {Endpoint::signin_complete, 0}}});
  }
  for (const auto& row : all) {
    SCOPED_TRACE(row.name);
    start_row();
    sign_in_with_code();
    // The snapshots below are taken with no client alive, so they hold the final state of the
    // first run.
    client.reset();
    const SessionState before = *saved();
    const std::string jar_before = read_file(files().cookie_jar);
    const std::string session_before = read_file(files().session);
    FakeAccount account = default_account();
    row.arrange(account, fake);
    // arrange changed only the local account, so the fake learns of it through this call. Clearing
    // the counters afterwards makes row.calls count the second sign-in alone.
    fake.enrol(account);
    fake.reset_counters();
    restart();

    // Declared outside the lambda so that it outlives error_of and can be examined afterwards. It
    // stays null when open_session throws, hence the check before it is used.
    std::shared_ptr<ICloudSession> session;
    const std::string error = error_of([&] {
      session = row.check_password ? client->open_session(kAppleId, kPassword, dir, SignIn::check_password) : open();
    });
    if (row.error.empty()) {
      EXPECT_EQ(error, "(no error)") << fake.last_rejection();
      if (session) {
        EXPECT_FALSE(session->requires_2fa());
      }
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
      // Compares two yes/no answers: the message blames the password exactly when the row says so.
      // In this table only the complete answered 200 with an inner 401 does, so no other refusal
      // may send the user off to change a correct password.
      EXPECT_EQ(error.find("Passwort ist falsch") != std::string::npos,
                row.error.find("Passwort ist falsch") != std::string::npos)
          << error;
    }
    // The saved trust token was good before the second sign-in, so none of these refusals may end
    // in a request for a code.
    EXPECT_FALSE(fake.code_prompted());
    for (const auto& [endpoint, count] : row.calls)
      EXPECT_EQ(fake.requests(endpoint), count) << testing::endpoint_name(endpoint);
    const auto after = saved();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->client_id, before.client_id);
    // One line checks both directions: where trust_kept is true the token must be unchanged, where
    // it is false it must differ. The next check narrows the second case to an empty token.
    EXPECT_EQ(after->trust_token == before.trust_token, row.trust_kept);
    if (!row.trust_kept) {
      EXPECT_TRUE(after->trust_token.empty());
    }
    if (row.last_request) {
      const auto exchanges = fake.exchanges();
      ASSERT_FALSE(exchanges.empty());
      // The last exchange on record must be the refusal itself; a repeat or a follow-up request to
      // another endpoint would stand behind it.
      EXPECT_EQ(exchanges.back().endpoint, *row.last_request) << trace();
      EXPECT_EQ(error.find("vorübergehend"), std::string::npos) << error;
      EXPECT_EQ(error.find("später"), std::string::npos) << error;
      // Session and client are released before the files are read, so that a write made while they
      // are destroyed would be caught too.
      session.reset();
      client.reset();
      EXPECT_TRUE(read_file(files().cookie_jar) == jar_before) << "the cookie jar changed";
      EXPECT_TRUE(read_file(files().session) == session_before) << "the session file changed";
    }
  }
}

// ---- the run after a restart, when Apple refuses part of what was saved --------------------------

struct RestartRow {
  const char* name;
  // Apple's side before the second run (the first signed in with a code and saved its state).
  std::function<void(FakeAccount&, FakeICloud&)> arrange;
  // Compared as one string, so an extra, absent, reordered or differently answered request fails
  // the row. Entries have the form "endpoint=status" and are separated by single spaces.
  std::string requests;     // the second run's requests and answers, in order
  std::string error;        // empty: the second run rings
  bool code = false;        // the second run asks for one code, which is typed
  // True also adds a third run against a fake that behaves normally again, which must ring with
  // the files left untouched.
  bool files_kept = false;  // the state files end byte for byte as the run found them
  // Does nothing by default, so a row needs it only for what the request string cannot show, such
  // as which tokens were sent or what changed between the saved states.
  std::function<void(const FakeICloud&, const SessionState& before, const SessionState& after)> check =
      [](const FakeICloud&, const SessionState&, const SessionState&) {};
};

// Unlike the fixture's trace(), it leaves out the last rejection, so the result can be compared
// directly with a row's request string.
std::string requests_seen(const FakeICloud& fake) {
  std::string text;
  for (const auto& exchange : fake.exchanges())
    text += std::string(text.empty() ? "" : " ") + testing::endpoint_name(exchange.endpoint) + "=" +
            std::to_string(exchange.status);
  return text;
}

// Used where accountLogin was accepted but gave no usable web session. A code could not help
// there, so neither the options page nor a push may be requested, and nothing may ring.
void expect_no_second_factor(const FakeICloud& fake) {
  EXPECT_FALSE(fake.second_factor_touched());
  EXPECT_EQ(fake.requests(Endpoint::auth_options), 0);
  EXPECT_EQ(fake.codes_pushed(), 0);
  EXPECT_EQ(fake.requests(Endpoint::play_sound), 0);
}

// Device and phone requests go into one list in the order they were sent, so {403, 202} means one
// refused request followed by one accepted.
std::vector<int> delivery_statuses(const FakeICloud& fake) {
  std::vector<int> statuses;
  for (const auto& exchange : fake.exchanges())
    if (exchange.endpoint == Endpoint::device_code_request || exchange.endpoint == Endpoint::phone_code_request)
      statuses.push_back(exchange.status);
  return statuses;
}

TEST_F(WebClientTest, RunAfterARestartTable) {
  using corvala::testing::CodeDeliveryRefusal;
  using corvala::testing::IdentityRefusal;
  using corvala::testing::SessionTokenRefusal;
  using corvala::testing::WebSessionGrant;
  // The fragments carry their own spaces: sign_in ends with one, code_and_trust and ring begin
  // with one. ask_code stops at the equals sign, so that each row can add 202 or 403 as the answer
  // to the code request.
  const std::string sign_in = "authorize/signin=200 signin/init=200 ";
  const std::string ask_code = "auth options=200 PUT verify/trusteddevice/securitycode=";
  const std::string code_and_trust = " POST verify/trusteddevice/securitycode=204 2sv/trust=204 accountLogin=200";
  const std::string ring = " initClient=200 playSound=200";
  // The stored session token is refused, one fresh sign-in fetches a new one, and that is refused
  // as well. The string ends there, so a second fresh sign-in would fail the rows that use it.
  const std::string refused_session = "validate=421 accountLogin=400 " + sign_in + "signin/complete=200 accountLogin=400";
  // The size is asserted first because the next line reads element 0; a failed ASSERT leaves only
  // this lambda, not the test. Exactly one proof was sent, it carried the trust token, and the
  // token and client id were the same afterwards.
  auto trust_kept = [](const FakeICloud& f, const SessionState& before, const SessionState& after) {
    ASSERT_EQ(f.complete_calls().size(), 1u);
    EXPECT_TRUE(f.complete_calls()[0].trust_token_sent);
    EXPECT_FALSE(f.code_prompted());
    EXPECT_EQ(after.trust_token, before.trust_token);
    EXPECT_EQ(after.client_id, before.client_id);
  };
  const std::vector<RestartRow> rows = {
      {"web access off: a trusted accountLogin without the web token is no reason for a code",
       [](FakeAccount&, FakeICloud& f) {
         // Only the cookies expire, so validate answers 421 but the stored session token still
         // gets a 200 from accountLogin. The gap shows at initClient, and the run must end there
         // without a new sign-in.
         f.expire_web_cookies();
         f.set(&Switches::web_session_grant, WebSessionGrant::no_web_token);
       },
       "validate=421 accountLogin=200 initClient=421", "keine vollständige Web-Sitzung", false, true,
       [](const FakeICloud& f, const SessionState&, const SessionState&) { expect_no_second_factor(f); }},
      {"Find My refuses the web token with a 200: the same",
       [](FakeAccount&, FakeICloud& f) {
         f.expire_web_cookies();
         f.set(&Switches::web_session_grant, WebSessionGrant::token_refused);
       },
       "validate=421 accountLogin=200 initClient=200", "keine vollständige Web-Sitzung", false, true,
       [](const FakeICloud& f, const SessionState&, const SessionState&) { expect_no_second_factor(f); }},
      {"new terms with part of a web session: the terms message, none of it kept",
       [](FakeAccount& a, FakeICloud& f) {
         // Pending terms belong to the account and reach the fake when it is enrolled again after
         // this lambda; the partial web session is a switch of the fake.
         a.terms_pending = true;
         f.expire_web_cookies();
         f.set(&Switches::web_session_grant, WebSessionGrant::terms_partial);
       },
       "validate=421 accountLogin=200", "icloud.com/find einmal im Browser öffnen", false, true,
       [](const FakeICloud& f, const SessionState&, const SessionState&) {
         expect_no_second_factor(f);
         // Neither count can be negative, so a sum of 0 means both are 0: the client neither
         // fetches the terms nor accepts them on the user's behalf.
         EXPECT_EQ(f.requests(Endpoint::get_terms) + f.requests(Endpoint::repair_done), 0);
       }},
      {"an untrusted accountLogin without the web token: one code, as always",
       [](FakeAccount&, FakeICloud& f) {
         f.expire_web_cookies();
         // Two untrusted answers cover the accountLogin with the stored token and the one after
         // the fresh sign-in. The third, sent after 2sv/trust, is an ordinary trusted answer, so
         // the run can go on to the ring.
         f.force_untrusted_account_login(2);
       },
       "validate=421 accountLogin=200 " + sign_in + "signin/complete=200 accountLogin=200 " + ask_code + "202" +
           code_and_trust + ring,
       "", true, false,
       [](const FakeICloud& f, const SessionState&, const SessionState&) {
         EXPECT_EQ(f.code_deliveries(Delivery::device_push), 1);
       }},
      {"403 on the code request after replayed state: one clean restart, one code",
       [](FakeAccount&, FakeICloud& f) {
         // Both expiries are needed: without the session the run has to sign in again, and without
         // the trust that sign-in ends in 409 and needs a code. The saved cookies and tokens are
         // still replayed, which is what the fake answers with 403.
         f.expire_web_session();
         f.expire_trust_tokens();
         f.set(&Switches::code_delivery_refusal, CodeDeliveryRefusal::push_403_on_replayed_state);
       },
       "validate=421 accountLogin=421 " + sign_in + "signin/complete=409 accountLogin=200 " + ask_code + "403 " +
           sign_in + "signin/complete=409 " + ask_code + "202" + code_and_trust + ring,
       "", true, false,
       [](const FakeICloud& f, const SessionState& before, const SessionState& after) {
         const auto completes = f.complete_calls();
         ASSERT_EQ(completes.size(), 2u);
         EXPECT_TRUE(completes[0].replayed_state);
         // The restart sends neither the old state nor the trust token. That is also why the
         // second 409 leads straight to the options page, while after the first one accountLogin
         // was asked before any code.
         EXPECT_FALSE(completes[1].replayed_state);
         EXPECT_FALSE(completes[1].trust_token_sent);
         EXPECT_EQ(delivery_statuses(f), (std::vector<int>{403, 202}));
         // Two requests for a code but a single push: the one answered 403 delivered nothing, so
         // the user sees one code.
         EXPECT_EQ(f.codes_pushed(), 1);
         EXPECT_FALSE(after.trust_token.empty());
         EXPECT_NE(after.trust_token, before.trust_token);
         EXPECT_EQ(after.client_id, before.client_id);
       }},
      {"403 again after the clean restart: the message, no third sign-in, no prompt",
       [](FakeAccount&, FakeICloud& f) {
         f.expire_web_session();
         f.expire_trust_tokens();
         f.set(&Switches::code_delivery_refusal, CodeDeliveryRefusal::always_403);
       },
       "validate=421 accountLogin=421 " + sign_in + "signin/complete=409 accountLogin=200 " + ask_code + "403 " +
           sign_in + "signin/complete=409 " + ask_code + "403",
       "Apple verweigert gerade das Senden eines Bestätigungscodes. Bitte später erneut versuchen.", false, false,
       [](const FakeICloud& f, const SessionState& before, const SessionState& after) {
         EXPECT_EQ(f.requests(Endpoint::signin_complete), 2);
         EXPECT_FALSE(f.code_prompted());
         // The clean restart gave up the old trust token, and since no code followed, there is no
         // new one. The client id survives even so.
         EXPECT_TRUE(after.trust_token.empty());
         EXPECT_EQ(after.client_id, before.client_id);
       }},
      {"403 on a sign-in that started clean: no restart",
       [this](FakeAccount&, FakeICloud& f) {
         f.set(&Switches::code_delivery_refusal, CodeDeliveryRefusal::always_403);
         // With both state files gone there is nothing to replay, so a 403 cannot be blamed on old
         // state and a restart would be pointless. The lambda captures this because files()
         // belongs to the fixture. The failed run still has to write a session file, which is read
         // back below.
         std::filesystem::remove(files().cookie_jar);
         std::filesystem::remove(files().session);
       },
       sign_in + "signin/complete=409 " + ask_code + "403", "verweigert gerade das Senden", false, false,
       [](const FakeICloud& f, const SessionState&, const SessionState&) {
         EXPECT_EQ(f.requests(Endpoint::signin_complete), 1);
         EXPECT_FALSE(f.code_prompted());
       }},
      {"stored session token refused with 400: one fresh sign-in with the trust token, then the ring",
       [](FakeAccount&, FakeICloud& f) {
         // Web cookies and the stored session token both fail, but the trust token stays good. The
         // one fresh sign-in therefore ends in 200 instead of 409 and no code is needed.
         f.expire_web_cookies();
         f.set(&Switches::session_token_refusal, SessionTokenRefusal::stale_session_token_400);
       },
       "validate=421 accountLogin=400 " + sign_in + "signin/complete=200 accountLogin=200" + ring, "", false, false,
       trust_kept},
      {"every session token refused with 400: one fresh sign-in, then the update message",
       [](FakeAccount&, FakeICloud& f) {
         f.expire_web_cookies();
         f.set(&Switches::session_token_refusal, SessionTokenRefusal::refuse_all_tokens_400);
       },
       refused_session, "Sitzung dieses Programms abgelehnt", false, false, trust_kept},
      {"a User-Agent Apple no longer takes shows at accountLogin: the update message",
       [](FakeAccount&, FakeICloud& f) {
         f.expire_web_cookies();
         // Only the User-Agent differs from the client's own; the two build values are the ones it
         // really sends. The switch is set after the first run, which therefore signs in normally,
         // and the refusal looks like that of a bad session token.
         f.set(&Switches::required_client, ClientIdentity{"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Safari/605.1.15",
                                              kClientBuildNumber, kClientMasteringNumber,
                                              IdentityRefusal::account_login_invalid_session_token});
       },
       refused_session, "nach einem Update suchen", false, false,
       [&](const FakeICloud& f, const SessionState& before, const SessionState& after) {
         trust_kept(f, before, after);
         EXPECT_EQ(f.user_agents_seen(), std::vector<std::string>{kUserAgent});
       }},
  };
  // One account through both runs: enrolled again, it keeps its dsid.
  auto account_at_apple = [] {
    FakeAccount account = default_account();
    account.dsid = "20000000042";
    return account;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row(nullptr, account_at_apple());
    sign_in_with_code();
    client.reset();
    const SessionState before = *saved();
    const std::string jar_before = read_file(files().cookie_jar);
    const std::string session_before = read_file(files().session);
    FakeAccount account = account_at_apple();
    // Runs with no client alive and after the snapshots, so a row may also delete the state files
    // here.
    row.arrange(account, fake);
    fake.enrol(account);
    fake.mark_restart();
    fake.reset_counters();
    restart();

    const std::string error = error_of([&] {
      // The session lives only inside the lambda, so it is gone before the files are read. The
      // branch below follows what the session really asks, not row.code, so an unexpected prompt
      // is still answered and the request string shows the whole run.
      auto session = open();
      EXPECT_EQ(session->requires_2fa(), row.code);
      if (session->requires_2fa()) {
        EXPECT_TRUE(session->validate_2fa_code(kCode));
        session->trust_session();
      }
      device(*session, "dev-phone")->play_sound();
    });
    EXPECT_EQ(requests_seen(fake), row.requests) << fake.last_rejection();
    if (row.error.empty()) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(fake.play_sound_calls().size(), 1u);
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    client.reset();
    // Compared without printing: the files hold tokens and cookies.
    if (row.files_kept) {
      EXPECT_TRUE(read_file(files().cookie_jar) == jar_before) << "the cookie jar changed";
      EXPECT_TRUE(read_file(files().session) == session_before) << "the session file changed";
    }
    const auto after = saved();
    ASSERT_TRUE(after);
    row.check(fake, before, *after);
    // The third run makes sense only where the files were left as they were, since it has to work
    // from the trust and session token of the first run.
    if (!row.files_kept) continue;

    // Apple's side back to normal: the next run never sends the incomplete session it met.
    fake.reset_switches();
    // Resetting the switches is not enough, because pending terms are part of the account;
    // enrolling a plain account clears them.
    fake.enrol(account_at_apple());
    fake.reset_counters();
    restart();
    EXPECT_EQ(error_of([&] { device(*open(), "dev-phone")->play_sound(); }), "(no error)") << fake.last_rejection();
    for (const auto& exchange : fake.exchanges())
      EXPECT_FALSE(exchange.partial_session) << testing::endpoint_name(exchange.endpoint);
  }
}

// ---- code deliveries ----------------------------------------------------------------------------

struct DeliveryRow {
  const char* name;
  std::function<void(FakeAccount&, FakeICloud&)> arrange;
  int wrong_codes_first;  // typed before the right one, each re-prompting without a new delivery
  // Counts codes delivered, not requests sent; the requests are in calls.
  int device_pushes;
  // Can exceed the number of phone code requests. For an SMS-only account the options page sends
  // one SMS and the explicit request another, which gives 2 deliveries for 1 request.
  int sms;
  std::map<Endpoint, int> calls;
};

TEST_F(WebClientTest, CodeDeliveryTable) {
  const std::vector<DeliveryRow> rows = {
      {"device push: a wrong code re-prompts, no second delivery", [](FakeAccount&, FakeICloud&) {}, 1, 1, 0,
       {{Endpoint::device_code_submit, 2}}},
      {"options and SMS answered 409: both are answers, the SMS code passes",
       [](FakeAccount& a, FakeICloud& f) {
         // The options page and the SMS request both answer 409 here although a code was sent. If
         // the client took either for a failure, the run would not get as far as submitting the
         // code.
         a.second_factor = SecondFactor::sms_only;
         f.set(&Switches::options_conflict, true);
         f.set(&Switches::phone_request_answer, PhoneRequestAnswer::sent_as_conflict);
       },
       0, 0, 2, {{Endpoint::auth_options, 1}, {Endpoint::phone_code_request, 1}, {Endpoint::phone_code_submit, 1}}},
      {"bridge-route account: SMS first, nothing under /bridge/",
       [](FakeAccount& a, FakeICloud&) { a.bridge_route = true; }, 0, 0, 1,
       {{Endpoint::phone_code_request, 1}, {Endpoint::device_code_request, 0}, {Endpoint::bridge, 0}}},
      {"phone record with nonFTEU, voice, id 3: echoed as Apple gave them",
       [](FakeAccount& a, FakeICloud&) {
         a.second_factor = SecondFactor::sms_only;
         // Values that differ from a plain SMS record, so that a client which sent constants
         // instead of echoing the record would be caught by the loop over phone_code_calls below.
         a.phone_id = 3;
         a.phone_push_mode = "voice";
         a.phone_non_fteu = true;
       },
       1, 0, 2, {{Endpoint::phone_code_request, 1}, {Endpoint::phone_code_submit, 2}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // start_row returns the account as the row arranged it; its phone id and mode are the expected
    // values further down. Codes rotate, so the fixture's constant kCode would not do, and the
    // right code is read from the fake after the deliveries.
    const FakeAccount account = start_row([&](FakeAccount& a, FakeICloud& f) {
      f.set(&Switches::rotating_codes, true);
      row.arrange(a, f);
    });

    auto session = open();
    ASSERT_TRUE(session->requires_2fa()) << fake.last_rejection();
    // Each wrong code costs one submission and must cause no delivery. The device push row types
    // one wrong and one right code: 2 submissions, 1 push.
    for (int i = 0; i < row.wrong_codes_first; ++i) EXPECT_FALSE(session->validate_2fa_code("000000"));
    EXPECT_TRUE(session->validate_2fa_code(fake.current_code(kAppleId))) << fake.last_rejection();
    EXPECT_EQ(error_of([&] { session->trust_session(); }), "(no error)") << fake.last_rejection();
    EXPECT_EQ(fake.code_deliveries(Delivery::device_push), row.device_pushes);
    EXPECT_EQ(fake.code_deliveries(Delivery::sms), row.sms);
    for (const auto& [endpoint, count] : row.calls)
      EXPECT_EQ(fake.requests(endpoint), count) << testing::endpoint_name(endpoint);
    for (const auto& call : fake.phone_code_calls()) {
      EXPECT_EQ(call.phone_id, account.phone_id);
      EXPECT_EQ(call.mode, account.phone_push_mode);
      if (call.endpoint == Endpoint::phone_code_submit) {
        EXPECT_TRUE(call.code_is_string);
      }
      if (call.endpoint == Endpoint::phone_code_request) {
        // The field may be sent only when the phone record had it; whether it was sent is
        // compared, not its value.
        EXPECT_EQ(call.non_fteu_sent, account.phone_non_fteu.has_value());
      }
    }
  }
}

// In the table above the bridge-route account gets its code by SMS and no device push is
// requested. Here the SMS is refused, so exactly one request of each kind is expected, the push
// after all, and still nothing under the bridge route.
TEST_F(WebClientTest, BridgeRouteWithSmsRefusedFallsBackToOneDevicePush) {
  FakeAccount account = default_account();
  account.bridge_route = true;
  fake.enrol(account);
  fake.set(&Switches::phone_request_answer, PhoneRequestAnswer::refused_cannot_send);
  auto session = open();
  EXPECT_TRUE(session->requires_2fa());
  EXPECT_EQ(fake.requests(Endpoint::phone_code_request), 1);
  EXPECT_EQ(fake.requests(Endpoint::device_code_request), 1);
  EXPECT_EQ(fake.requests(Endpoint::bridge), 0);
}

// A 409 at complete although the trust token was sent: accountLogin decides before any code.
TEST_F(WebClientTest, ConflictAtCompleteWithTrustTokenTriesAccountLoginFirst) {
  fake.enrol(default_account());
  sign_in_with_code();
  fake.set(&Switches::conflict_despite_trust, true);
  // The order matters: expiring the trust tokens in the second round cannot be undone, so the
  // round that needs a good token has to come first.
  for (const bool trust_still_good : {true, false}) {
    SCOPED_TRACE(trust_still_good ? "trust still good" : "trust expired");
    if (!trust_still_good) fake.expire_trust_tokens();
    fake.expire_web_session();
    fake.reset_counters();
    restart();
    auto session = open();
    // One flag gives three expectations. With good trust, accountLogin settles the 409 and no
    // second factor is touched; with expired trust, one code is pushed. The trust token is sent in
    // both rounds.
    EXPECT_EQ(session->requires_2fa(), !trust_still_good);
    EXPECT_EQ(fake.second_factor_touched(), !trust_still_good);
    EXPECT_EQ(fake.code_deliveries(Delivery::device_push), trust_still_good ? 0 : 1);
    ASSERT_EQ(fake.complete_calls().size(), 1u);
    EXPECT_TRUE(fake.complete_calls()[0].trust_token_sent);
  }
}

// ---- Find My -----------------------------------------------------------------------------------

TEST_F(WebClientTest, RepeatAfter421GoesOnANewConnection) {
  fake.enrol(default_account());
  auto session = sign_in_with_code();
  for (const Endpoint endpoint : {Endpoint::init_client, Endpoint::play_sound}) {
    SCOPED_TRACE(testing::endpoint_name(endpoint));
    // Looking the phone up lists the devices, so it happens before the counters are cleared and
    // the fault is set; otherwise it would use up the 421 meant for the step under test.
    auto phone = device(*session, "dev-phone");
    fake.reset_counters();
    fake.add_fault(fault(endpoint, 421));
    // initClient is provoked by listing the devices again, playSound by ringing.
    if (endpoint == Endpoint::init_client) phone = device(*session, "dev-phone");
    else phone->play_sound();
    std::vector<testing::Exchange> calls;
    for (const auto& exchange : fake.exchanges())
      if (exchange.endpoint == endpoint) calls.push_back(exchange);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 421);
    EXPECT_TRUE(calls[1].new_connection);
    EXPECT_NE(calls[1].connection, calls[0].connection);
    // A single 421 is cured by repeating the request, so the session must not be validated,
    // renewed or signed in again.
    EXPECT_EQ(srp_attempts() + fake.requests(Endpoint::validate) + fake.requests(Endpoint::account_login), 0);
    // What follows never goes out on the connection that answered 421.
    phone->play_sound();
    for (const auto& exchange : fake.exchanges()) {
      EXPECT_FALSE(exchange.misdirected_again) << testing::endpoint_name(exchange.endpoint);
      // Leaves out the one exchange that was itself answered 421; any other request on that
      // connection is an error.
      if (exchange.endpoint != endpoint || exchange.status != 421) {
        EXPECT_NE(exchange.connection, calls[0].connection) << testing::endpoint_name(exchange.endpoint);
      }
    }
    EXPECT_EQ(fake.play_sound_calls().back().status, 200);
  }
}

TEST_F(WebClientTest, ReauthenticationKeepsTheTrustToken) {
  struct Row {
    const char* name;
    std::vector<Fault> faults;
    std::function<void(FakeICloud&)> arrange;
    int srp;
  };
  // In the first row the ring gets 421, its repeat gets 421 as well, and only then does the client
  // sign in again. The expired web session makes sure that nothing short of SRP helps. The second
  // row reaches the same point with a single 421 at accountLogin and leaves the web session alone.
  const Row rows[] = {
      {"421 twice with the web session gone: one SRP, with the stored trust token",
       {fault(Endpoint::play_sound, 421, 2)}, [](FakeICloud& f) { f.expire_web_session(); }, 1},
      {"450, then accountLogin 421: exactly one SRP, then one retry",
       {fault(Endpoint::play_sound, 450), fault(Endpoint::account_login, 421)}, [](FakeICloud&) {}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row();
    auto session = sign_in_with_code();
    auto phone = device(*session, "dev-phone");
    // Read after the device list, so the comparison at the end covers only what the ring and its
    // new sign-in changed.
    const SessionState before = *saved();
    fake.reset_counters();
    for (const auto& f : row.faults) fake.add_fault(f);
    row.arrange(fake);
    EXPECT_EQ(error_of([&] { phone->play_sound(); }), "(no error)") << fake.last_rejection();
    EXPECT_EQ(srp_attempts(), row.srp);
    for (const auto& call : fake.complete_calls()) EXPECT_TRUE(call.trust_token_sent);
    EXPECT_FALSE(fake.code_prompted());
    ASSERT_FALSE(fake.play_sound_calls().empty());
    EXPECT_EQ(fake.play_sound_calls().back().status, 200);
    EXPECT_EQ(saved()->trust_token, before.trust_token);
    EXPECT_EQ(saved()->client_id, before.client_id);
  }
}

// Find My on, but no device at all (or new terms flagged): Apple is refusing, the account is not empty.
TEST_F(WebClientTest, TermsToAcceptEndTheSignInOrTheListWithTheTermsMessage) {
  for (const bool flagged : {true, false}) {
    SCOPED_TRACE(flagged ? "termsUpdateNeeded" : "no device at all");
    // Without a second factor the sign-in has no code step, so the error can come only from the
    // terms flag or from the empty device list.
    start_row([&](FakeAccount& account, FakeICloud&) {
      account.second_factor = SecondFactor::none;
      if (flagged) account.terms_pending = true;
      else account.devices.clear();
    });
    // Opening and listing form one action because the two cases may fail at different steps:
    // flagged terms can already end the sign-in, an empty list shows only when devices are asked
    // for.
    const std::string error = error_of([&] { open()->devices(); });
    EXPECT_NE(error.find("icloud.com/find einmal im Browser öffnen"), std::string::npos) << error;
    for (const Endpoint never : {Endpoint::get_terms, Endpoint::repair_done, Endpoint::play_sound})
      EXPECT_EQ(fake.requests(never), 0) << testing::endpoint_name(never);
  }
}

// ---- China mainland ------------------------------------------------------------------------------

TEST_F(WebClientTest, ChinaAccountSignsInAtTheGlobalIdmsaHostAndFallsBackOnlyWhenItIsUnreachable) {
  FakeAccount account = default_account();
  account.second_factor = SecondFactor::none;
  account.china = true;
  account.global_idmsa_only = true;
  fake.enrol(account);
  auto session = open();
  EXPECT_EQ(session->devices().size(), 3u);
  const std::string home_cn = fake.endpoints().home_cn;
  // Turns true at the first setup request to a .cn host. From then on requests to idmsa must name
  // the China home as redirect_uri, while their own host stays the global one throughout.
  bool moved = false;
  for (const auto& exchange : fake.exchanges()) {
    if (exchange.host.find("setup") != std::string::npos && exchange.host.ends_with(".cn")) moved = true;
    if (exchange.host.find("idmsa") == std::string::npos) continue;
    EXPECT_FALSE(exchange.host.ends_with(".cn")) << testing::endpoint_name(exchange.endpoint);
    if (moved) {
      EXPECT_EQ(exchange.redirect_uri, home_cn) << testing::endpoint_name(exchange.endpoint);
    }
  }
  // Without this check a run that never moved to the China hosts would skip the redirect_uri
  // comparison and still pass.
  EXPECT_TRUE(moved);
  EXPECT_EQ(saved()->region, "cn");

  // The global idmsa host gone from the network: this China account's sign-in moves to the China one.
  account.global_idmsa_only = false;
  fake.enrol(account);
  fake.expire_web_session();
  fake.reset_counters();
  client = std::make_unique<WebClient>(fake.endpoints_without_global_idmsa());
  session = client->open_session(kAppleId, kPassword, dir, SignIn::check_password);
  EXPECT_FALSE(session->requires_2fa());
  ASSERT_FALSE(fake.complete_calls().empty());
  EXPECT_TRUE(fake.complete_calls().back().host.ends_with(".cn"));
}

// ---- one identity ---------------------------------------------------------------------------------

TEST_F(WebClientTest, EveryRequestCarriesTheSameUserAgentAndBuildLabels) {
  fake.enrol(default_account());
  // Set before the first request, so the sign-in with its code is held to the identity as well,
  // not just the ring.
  fake.set(&Switches::required_client, ClientIdentity{kUserAgent, kClientBuildNumber, kClientMasteringNumber});
  auto session = sign_in_with_code();
  device(*session, "dev-phone")->play_sound();
  EXPECT_EQ(fake.play_sound_calls().size(), 1u) << fake.last_rejection();
  EXPECT_EQ(fake.user_agents_seen(), std::vector<std::string>{kUserAgent});
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(fake.build_labels_seen().empty());
  for (const auto& labels : fake.build_labels_seen()) {
    EXPECT_EQ(labels.build_number, kClientBuildNumber);
    EXPECT_EQ(labels.mastering_number, kClientMasteringNumber);
  }
}

// ---- the password-only ring ----------------------------------------------------------------------

struct PasswordOnlyRow {
  const char* name;
  Pause2fa mode;
  bool rings;                // else PasswordOnlyRefused, at sign-in or at Find My
};

TEST_F(WebClientTest, RingWithLapsedTrustOnThePasswordAloneStoresNothing) {
  const PasswordOnlyRow rows[] = {
      {"route open: rings, no code", Pause2fa::on, true},
      {"no session token on the 409", Pause2fa::no_session_token, false},
      {"accountLogin without canLaunchWithOneFactor", Pause2fa::no_one_factor_launch, false},
      {"Find My answers 421", Pause2fa::find_my_421, false},
      {"Find My answers 450", Pause2fa::find_my_450, false},
      {"Apple closed the route", Pause2fa::off, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row();
    sign_in_with_code();
    client.reset();
    const std::string jar_before = read_file(files().cookie_jar);
    const std::string session_before = read_file(files().session);
    // Web session and trust are both gone, so an ordinary sign-in would need a code. That leaves
    // the password-only route, and row.mode decides how far Apple lets it go.
    fake.expire_web_session();
    fake.expire_trust_tokens();
    fake.set(&Switches::pause2fa, row.mode);
    fake.reset_counters();
    restart();

    // Uses its own try block instead of error_of, because the type of the exception matters:
    // PasswordOnlyRefused is what tells a closed route from other errors, and error_of returns
    // only the text.
    bool refused = false;
    std::string error = "(no error)";
    try {
      auto session = client->open_session(kAppleId, kPassword, dir, SignIn::ring_without_code);
      EXPECT_FALSE(session->requires_2fa());
      device(*session, "dev-phone")->play_sound();
    } catch (const PasswordOnlyRefused& e) {
      refused = true;
      error = e.what();
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(refused, !row.rings) << error << "\n" << trace();
    if (row.rings) {
      EXPECT_EQ(error, "(no error)") << fake.last_rejection();
      EXPECT_EQ(fake.play_sound_calls().size(), 1u);
      // The saved web session and session token are tried (and fail), then one SRP with pause2FA.
      EXPECT_EQ(trace(),
                "validate=421 accountLogin=421 authorize/signin=200 signin/init=200 signin/complete=409 "
                "accountLogin=200 initClient=200 playSound=200 | ");
    } else {
      EXPECT_NE(error.find("nur mit dem Passwort"), std::string::npos) << error;
    }
    // Holds for the refused rows as well: after a refusal the client neither tries the password
    // again nor falls back to a code.
    EXPECT_EQ(srp_attempts(), 1);
    ASSERT_EQ(fake.complete_calls().size(), 1u);
    EXPECT_TRUE(fake.complete_calls()[0].pause2fa);
    EXPECT_FALSE(fake.second_factor_touched());
    EXPECT_EQ(fake.codes_pushed(), 0);
    // The files must be untouched even in the row that rings. What this route obtains is used for
    // one ring and not saved, so the next run starts from the same state.
    client.reset();
    EXPECT_TRUE(read_file(files().cookie_jar) == jar_before) << "the cookie jar changed";
    EXPECT_TRUE(read_file(files().session) == session_before) << "the session file changed";
  }
}

TEST_F(WebClientTest, RingModeUsesTheSavedTrustAndKeepsWhatItRenews) {
  fake.enrol(default_account());
  fake.set(&Switches::pause2fa, Pause2fa::on);
  sign_in_with_code();
  restart();
  fake.reset_counters();
  // Trusted cookies: validate, list, play.
  auto session = client->open_session(kAppleId, kPassword, dir, SignIn::ring_without_code);
  device(*session, "dev-phone")->play_sound();
  // Three requests in all, so ring mode with a good saved session does not touch the password
  // sign-in.
  EXPECT_EQ(fake.total_requests(), 3);

  // Web session gone, trust good: an ordinary trusted sign-in whose new tokens are saved.
  session.reset();
  fake.expire_web_session();
  const SessionState before = *saved();
  restart();
  session = client->open_session(kAppleId, kPassword, dir, SignIn::ring_without_code);
  EXPECT_FALSE(session->requires_2fa());
  EXPECT_TRUE(session->is_trusted_session());
  // The opposite of the password-only route: this sign-in rests on the saved trust, so its new
  // session token is written to disk, while the trust token stays as it was.
  EXPECT_NE(saved()->session_token, before.session_token);
  EXPECT_EQ(saved()->trust_token, before.trust_token);

  // A wrong password is still a wrong password, not a reason for a code.
  session.reset();
  // Without this the saved session would be enough, and the wrong password would never be sent.
  fake.expire_web_session();
  restart();
  std::string error;
  try {
    client->open_session(kAppleId, "wrong", dir, SignIn::ring_without_code);
  } catch (const PasswordOnlyRefused&) {
    ADD_FAILURE() << "a wrong password must not lead to the code route";
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("Passwort ist falsch"), std::string::npos) << error;
}


// ---- a trust end the saved cookie date already shows ---------------------------------------------

struct TrustEndRow {
  const char* name;
  SignIn how;
  std::chrono::hours age;  // how long ago the first sign-in with a code was
  std::string requests;    // the later run's requests and answers, up to the ring or the code request
};

TEST_F(WebClientTest, TrustEndPassedByItsCookieDateGoesStraightToTheRouteThatWorks) {
  using namespace std::chrono_literals;
  const std::string sign_in = "authorize/signin=200 signin/init=200 ";
  // The ages lie on either side of the point where the trust ends. At 31 days its date has passed,
  // and validate and accountLogin are skipped as useless. At 29 days they are still tried; they
  // fail, since the web session is gone, but complete then answers 200 because the trust still
  // holds.
  const std::vector<TrustEndRow> rows = {
      {"ring, 31 days on: straight to the password-only sign-in", SignIn::ring_without_code, 31 * 24h,
       sign_in + "signin/complete=409 accountLogin=200 initClient=200 playSound=200"},
      {"sign-in, 31 days on: straight to SRP, then the code", SignIn::reuse_saved, 31 * 24h,
       sign_in + "signin/complete=409 accountLogin=200 auth options=200 PUT verify/trusteddevice/securitycode=202"},
      {"ring, 29 days on: the saved session is still tried first", SignIn::ring_without_code, 29 * 24h,
       "validate=421 accountLogin=421 " + sign_in + "signin/complete=200 accountLogin=200 initClient=200 playSound=200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row();
    // The negative offset moves the fake's clock back, so the first sign-in gets dates from 31 or
    // 29 days ago. Resetting it afterwards brings the second run to the present.
    fake.set_clock_offset(-row.age);
    sign_in_with_code();
    fake.set_clock_offset({});
    client.reset();
    // Apple's trust lapses by its own clock; the web session has gone as well.
    fake.expire_web_session();
    fake.set(&Switches::pause2fa, Pause2fa::on);
    fake.reset_counters();
    restart();

    std::string error = "(no error)";
    try {
      auto session = client->open_session(kAppleId, kPassword, dir, row.how);
      // The row that ends in a code request stops here without typing the code, which is why its
      // request string ends at the push.
      if (!session->requires_2fa()) device(*session, "dev-phone")->play_sound();
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "(no error)");
    EXPECT_EQ(requests_seen(fake), row.requests) << fake.last_rejection();
    // A passed date changes which requests come first, not what is sent: the lapsed trust token
    // still goes along with the proof.
    for (const auto& call : fake.complete_calls()) EXPECT_TRUE(call.trust_token_sent);
  }
}

// ---- a right code answered 412 ---------------------------------------------------------------------

struct Code412Row {
  const char* name;
  CodeAnswer answer;
  bool sms_only;
  std::vector<std::string> codes;  // typed in order; the last one is right
  std::string error;               // empty: trusted and rung
};

TEST_F(WebClientTest, RightCodeAnswered412GoesOnToTrustTable) {
  const std::vector<Code412Row> rows = {
      {"device code answered 412 with a repair session: trust, then the ring", CodeAnswer::code_412_accepted, false,
       {kCode}, ""},
      {"SMS code answered 412: the same", CodeAnswer::code_412_accepted, true, {kCode}, ""},
      {"a wrong code is still a wrong code, the right one then passes", CodeAnswer::code_412_accepted, false,
       {"999999", kCode}, ""},
      {"412, then 2sv/trust refused: the icloud.com message, nothing kept", CodeAnswer::code_412_no_trust, false,
       {kCode}, "Bitte einmal im Browser auf icloud.com anmelden"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A saved sign-in whose trust has run out: the run asks for a code.
    start_row([&](FakeAccount& a, FakeICloud&) {
      if (row.sms_only) a.second_factor = SecondFactor::sms_only;
    });
    sign_in_with_code();
    client.reset();
    const SessionState before = *saved();
    const std::string jar_before = read_file(files().cookie_jar);
    const std::string session_before = read_file(files().session);
    fake.expire_web_session();
    fake.expire_trust_tokens();
    // Set only after the first sign-in, which has to go through with the ordinary answer to its
    // code.
    fake.set(&Switches::code_answer, row.answer);
    fake.reset_counters();
    restart();

    const std::string error = error_of([&] {
      auto session = open();
      // Inside a lambda a failed ASSERT only leaves the lambda; the checks after it still run and
      // report what was sent.
      ASSERT_TRUE(session->requires_2fa()) << trace();
      for (std::size_t i = 0; i < row.codes.size(); ++i)
        EXPECT_EQ(session->validate_2fa_code(row.codes[i]), i + 1 == row.codes.size()) << trace();
      // Called without looking at is_trusted_session first, so a code answered 412 has to lead to
      // exactly one 2sv/trust request, in the refused row as well.
      session->trust_session();
      device(*session, "dev-phone")->play_sound();
    });
    const Endpoint submit = row.sms_only ? Endpoint::phone_code_submit : Endpoint::device_code_submit;
    EXPECT_EQ(fake.requests(submit), static_cast<int>(row.codes.size())) << trace();
    EXPECT_EQ(fake.requests(Endpoint::trust), 1) << trace();
    // One delivery request (an SMS-only account's options page sends its own SMS besides).
    EXPECT_EQ(fake.requests(Endpoint::device_code_request) + fake.requests(Endpoint::phone_code_request), 1);
    // A right code answered 412 must not be reported as an invalid code, not even in the row where
    // the trust is then refused.
    EXPECT_EQ(error.find("Ungültig"), std::string::npos) << error;
    client.reset();
    if (row.error.empty()) {
      EXPECT_EQ(error, "(no error)") << trace();
      EXPECT_EQ(fake.play_sound_calls().size(), 1u);
      EXPECT_FALSE(saved()->trust_token.empty());
      EXPECT_NE(saved()->trust_token, before.trust_token);
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
      EXPECT_EQ(fake.requests(Endpoint::play_sound), 0);
      // Nothing of the failed attempt may stay: the files still hold the state from before it,
      // including the lapsed trust token.
      EXPECT_TRUE(read_file(files().cookie_jar) == jar_before) << "the cookie jar changed";
      EXPECT_TRUE(read_file(files().session) == session_before) << "the session file changed";
    }
  }
}

// ---- new terms right after the first code ----------------------------------------------------------

TEST_F(WebClientTest, TermsPendingAfterTheFirstCodeKeepTheTrustAndTheSessionItBought) {
  using corvala::testing::WebSessionGrant;
  FakeAccount account = default_account();
  account.dsid = "20000000042";
  account.terms_pending = true;
  fake.enrol(account);
  // Together with terms_pending this makes accountLogin hand out only part of a web session. The
  // code itself is accepted, so the error appears in trust_session and not while the code is
  // typed.
  fake.set(&Switches::web_session_grant, WebSessionGrant::terms_partial);
  auto session = open();
  ASSERT_TRUE(session->requires_2fa());
  EXPECT_TRUE(session->validate_2fa_code(kCode));
  const std::string error = error_of([&] { session->trust_session(); });
  EXPECT_NE(error.find("icloud.com/find einmal im Browser öffnen"), std::string::npos) << error;
  session.reset();
  client.reset();
  const auto kept = saved();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->trust_token.empty());
  EXPECT_FALSE(kept->session_token.empty());
  EXPECT_FALSE(kept->trusted_until.empty()) << "the trust's end Apple dated in that answer was lost";
  std::error_code no_jar;
  // The jar may not exist at all after this run. The error_code overload then returns false
  // instead of throwing, and an empty text passes the search below.
  const std::string jar = std::filesystem::exists(files().cookie_jar, no_jar) ? read_file(files().cookie_jar) : "";
  EXPECT_EQ(jar.find("X-APPLE-WEBAUTH"), std::string::npos) << "a cookie of the partial web session was kept";

  // The user accepts the terms on icloud.com: the next run rings with the trust and the session token
  // the code bought, without a password sign-in (and without Apple's e-mail about one).
  account.terms_pending = false;
  fake.reset_switches();
  fake.enrol(account);
  fake.reset_counters();
  restart();
  EXPECT_EQ(error_of([&] { device(*open(), "dev-phone")->play_sound(); }), "(no error)") << trace();
  EXPECT_FALSE(fake.code_prompted());
  // No validate at the start, because no web cookies were kept: the run begins at accountLogin
  // with the saved session token. No idmsa request appears, so the password was not used.
  EXPECT_EQ(requests_seen(fake), "accountLogin=200 initClient=200 playSound=200");
  EXPECT_TRUE(fake.complete_calls().empty());
  EXPECT_EQ(saved()->client_id, kept->client_id);
}

// ---- a service map without Find My -----------------------------------------------------------------

struct ServiceMapRow {
  const char* name;
  std::function<void(FakeAccount&, FakeICloud&)> arrange;
  std::string error;          // empty: rung
  // Compared with the host of every initClient and playSound request and looked for in the saved
  // findme_url; left empty in the rows that end in an error.
  std::string find_my_host;   // where the ring went
};

// Only a trusted answer without pending terms can say Find My is off: the untrusted answer before the
// code, and one with new terms, carry a reduced service map.
TEST_F(WebClientTest, ServiceMapWithoutFindMyTable) {
  // Serves twice: as the expected message of the last row and as the text that must not appear in
  // the others.
  const std::string find_my_off = "„Wo ist?“ ist für dieses Apple-Konto nicht eingeschaltet";
  const std::vector<ServiceMapRow> rows = {
      {"untrusted answer without findme: the code first, then the ring through the trusted answer's host",
       [](FakeAccount&, FakeICloud& f) { f.set(&Switches::reduced_map_pre_trust, true); }, "",
       "p61-fmipweb.icloud.test"},
      {"trusted answer with new terms and without findme: the terms message",
       [](FakeAccount& a, FakeICloud& f) {
         f.set(&Switches::reduced_map_pre_trust, true);
         a.terms_pending = true;
       },
       "icloud.com/find einmal im Browser öffnen", ""},
      {"trusted answer without terms and without findme: Find My is off", [](FakeAccount& a, FakeICloud&) {
         // No switch and no pending terms here, so the trusted answer itself lacks the service,
         // and only then may the client say that Find My is off.
         a.find_my = false;
       },
       find_my_off, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row(row.arrange);
    const std::string error = error_of([&] {
      auto session = open();
      ASSERT_TRUE(session->requires_2fa());
      ASSERT_TRUE(session->validate_2fa_code(kCode));
      session->trust_session();
      device(*session, "dev-phone")->play_sound();
    });
    client.reset();
    if (row.error.empty()) {
      EXPECT_EQ(error, "(no error)") << trace();
      EXPECT_EQ(fake.play_sound_calls().size(), 1u);
      for (const auto& exchange : fake.exchanges()) {
        if (exchange.endpoint == Endpoint::init_client || exchange.endpoint == Endpoint::play_sound) {
          EXPECT_EQ(exchange.host, row.find_my_host);
        }
      }
      EXPECT_NE(saved()->findme_url.find(row.find_my_host), std::string::npos);
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
      EXPECT_EQ(fake.requests(Endpoint::play_sound), 0);
    }
    if (row.error != find_my_off) {
      EXPECT_EQ(error.find(find_my_off), std::string::npos) << error;
    }
    // All rows need the code first, also the ones that fail: a map without Find My in the
    // untrusted answer must not end the run before the push.
    EXPECT_EQ(fake.code_deliveries(Delivery::device_push), 1);
  }
}

// ---- locale values -----------------------------------------------------------------------------------

// Locale values reach Apple only as fixed tags (today the client sends none): a fake that answers 500
// to anything else still serves the first sign-in and the ring. The whole program under a German
// system locale is the end-to-end test of the same name.
TEST_F(WebClientTest, LocaleValuesAreFixedTagsOnTheWire) {
  start_row([](FakeAccount&, FakeICloud& f) { f.set(&Switches::strict_locale, true); });
  const std::string error = error_of([&] {
    auto session = sign_in_with_code();
    device(*session, "dev-phone")->play_sound();
  });
  EXPECT_EQ(error, "(no error)") << fake.last_rejection();
  EXPECT_EQ(fake.play_sound_calls().size(), 1u);
  // Checked besides the error text, because a rejected request that the client got over by
  // repeating it would leave no other mark here.
  EXPECT_EQ(fake.last_rejection(), "");
}

// ---- the saved device, looked up by its id -----------------------------------------------------------

struct SavedDeviceRow {
  const char* name;
  std::function<void(FakeAccount&, FakeICloud&)> arrange;  // Apple's side once the Find My cookie has aged
  std::string device_id;
  std::string requests;  // the later run's requests and answers
};

TEST_F(WebClientTest, SavedDeviceMissingFromTheFirstListTable) {
  const std::vector<SavedDeviceRow> rows = {
      {"listed at once: no refresh", [](FakeAccount&, FakeICloud&) {}, "dev-phone",
       "validate=200 initClient=200 playSound=200"},
      {"left out of the first list after the Find My cookie aged: one refresh, then the ring",
       [](FakeAccount& a, FakeICloud& f) {
         // devices[0] is dev-phone, the first entry of default_account. The mark on the device and
         // the switch on the fake go together: the first list leaves the phone out and the refresh
         // brings it back.
         a.devices[0].late_in_first_list = true;
         f.set(&Switches::partial_first_list, true);
       },
       "dev-phone", "validate=200 initClient=200 refreshClient=200 playSound=200"},
      {"in neither list: missing, no third list call, nothing rung",
       [](FakeAccount& a, FakeICloud& f) {
         // The phone is late here too, but the row looks for dev-gone, an id the account does not
         // have. One refresh is made and then the search ends, so the string stops after
         // refreshClient.
         a.devices[0].late_in_first_list = true;
         f.set(&Switches::partial_first_list, true);
       },
       "dev-gone", "validate=200 initClient=200 refreshClient=200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_row(nullptr, [] {
      FakeAccount account = default_account();
      account.dsid = "20000000042";
      return account;
    }());
    // An earlier run listed the devices, and so got a Find My cookie.
    EXPECT_EQ(sign_in_with_code()->devices().size(), 3u);
    client.reset();
    FakeAccount account = default_account();
    account.dsid = "20000000042";
    row.arrange(account, fake);
    fake.enrol(account);
    // Comes after the earlier run has obtained the cookie and before the new client starts, so the
    // second run meets a first list made with an aged cookie.
    fake.age_find_my_cookies();
    fake.reset_counters();
    restart();

    auto session = open();
    const auto entry = find_saved_device(*session, row.device_id);
    // An empty result means nothing is rung, neither the wanted device nor another one in its
    // place; the loop at the end checks the id of each ring that did go out.
    if (entry) entry->_device->play_sound();
    EXPECT_EQ(requests_seen(fake), row.requests) << fake.last_rejection();
    EXPECT_EQ(entry.has_value(), row.device_id == "dev-phone");
    for (const auto& call : fake.play_sound_calls()) EXPECT_EQ(call.device_id, row.device_id);
  }
}
}  // namespace
}  // namespace corvala::web
