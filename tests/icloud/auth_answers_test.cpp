// The readers of Apple's sign-in answers, on their own: odd shapes and odd numbers are "not there",
// never a crash or a conversion out of range.
#include "icloud/web/auth_answers.h"

#include <gtest/gtest.h>

namespace corvala::web {
namespace {

using json = nlohmann::json;

// Builds an answer in memory, so the readers are called without a connection. The parameters put
// the body before the headers because most rows have no headers, while HttpResponse takes status,
// headers, body in that order.
HttpResponse response(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpResponse{status, std::move(headers), std::move(body)};
}

// Pins both ends of the accepted range: 1 and 1,000,000 pass, 0 and 1,000,001 do not. The JSON
// type counts as well as the value.
TEST(AuthAnswers, IterationMustBeAnIntegerInRange) {
  // Complete except for the iteration, so that field alone decides whether a row is usable.
  const json base = {{"salt", "Wh58O50vSm6MCx0/WnyeKw=="}, {"b", "AQID"}, {"protocol", "s2k"}, {"c", "c-1"}};
  // The large rows guard against narrowing: 2147483648 is one more than a 32-bit int holds, and
  // 18446744073709551615 would turn into -1 if it were cast to a signed 64-bit number. 20000.0 is
  // refused although its value is whole, because JSON stores it as a floating-point number.
  const struct {
    json iteration;
    bool usable;
  } rows[] = {
      {1, true},        {20000, true},    {1'000'000, true}, {0, false},          {-1, false},
      {1'000'001, false}, {2147483648LL, false}, {1e300, false}, {1.5, false},     {20000.0, false},
      {"20000", false}, {nullptr, false}, {json::array({1}), false}, {18446744073709551615ULL, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.iteration.dump());
    json body = base;
    body["iteration"] = row.iteration;
    // Declared anew for each row, so a text found in it after a refusal was written by this very
    // call.
    std::string problem;
    const auto challenge = read_srp_challenge(body, problem);
    EXPECT_EQ(challenge.has_value(), row.usable) << problem;
    if (challenge) {
      // The conversion to int fits here, since the largest usable row is 1,000,000.
      EXPECT_EQ(challenge->iterations, row.iteration.get<int>());
    } else {
      // A refusal has to come with a reason; an empty result alone would leave the caller nothing
      // to report.
      EXPECT_FALSE(problem.empty());
    }
  }
}

// Starts from a challenge that is accepted and damages one field at a time, each time on a fresh
// copy, so a refusal can only come from that field. It uses s2k_fo, where the test above uses s2k,
// and so covers both accepted protocol names.
TEST(AuthAnswers, ChallengeWithSomethingMissingOrUnknown) {
  const json good = {{"salt", "Wh58O50vSm6MCx0/WnyeKw=="}, {"b", "AQID"}, {"protocol", "s2k_fo"}, {"c", "c-1"},
                     {"iteration", 1000}};
  std::string problem;
  // Must hold before the rest means anything: if the undamaged challenge were refused, every
  // refusal below would pass for the wrong reason.
  ASSERT_TRUE(read_srp_challenge(good, problem));
  for (const char* key : {"salt", "b", "protocol", "c", "iteration"}) {
    json body = good;
    body.erase(key);
    EXPECT_FALSE(read_srp_challenge(body, problem)) << key;
  }
  // Here the fields are present but unusable: a protocol name the reader does not know, text that
  // does not decode, an empty value, and a number where text belongs. A list of pairs is used
  // because salt occurs twice.
  for (const auto& [key, value] : std::vector<std::pair<const char*, json>>{
           {"protocol", "s2k_new"}, {"salt", "not base64!"}, {"b", ""}, {"salt", 5}}) {
    json body = good;
    body[key] = value;
    EXPECT_FALSE(read_srp_challenge(body, problem)) << key;
  }
  // Looking up a name in a JSON array with operator[] throws in nlohmann::json, so the reader has
  // to notice the wrong outer shape and return empty.
  EXPECT_FALSE(read_srp_challenge(json::array(), problem));
}

// The same options can arrive as plain JSON, nested under other objects, or inside a script
// element of an HTML page, and one reader has to find them in each form.
TEST(AuthAnswers, TwoFactorOptionsFromJsonAndHtml) {
  // Trusted devices are assumed unless the answer denies them: noTrustedDevices or a count of 0
  // gives false, while an unreadable page or a count of 1e300 still gives true. A phone without a
  // pushMode gets "sms". The bridge route needs both its route name and its data, so the name
  // alone leaves the flag false.
  const struct {
    const char* name;
    std::string body;
    bool trusted_devices;
    bool bridge;
    long long phone_id;  // 0: none
    std::string mode;
  } rows[] = {
      {"classic JSON", R"({"trustedDeviceCount":2,"trustedPhoneNumbers":[{"id":2,"pushMode":"sms"}]})", true, false, 2,
       "sms"},
      {"no devices, phone nested", R"({"noTrustedDevices":true,"phoneNumberVerification":{"trustedPhoneNumber":{"id":3,"pushMode":"voice"}}})",
       false, false, 3, "voice"},
      {"device count zero", R"({"trustedDeviceCount":0,"trustedPhoneNumbers":[{"id":4}]})", false, false, 4, "sms"},
      {"device count absurd", R"({"trustedDeviceCount":1e300,"trustedPhoneNumbers":[{"id":4}]})", true, false, 4, "sms"},
      {"phone id not an integer is skipped",
       R"({"trustedPhoneNumbers":[{"id":"x"},{"id":2.5},{"id":7}]})", true, false, 7, "sms"},
      {"HTML boot data, bridge route",
       R"(<html><script type="application/json" class="boot_args">{"direct":{"hasTrustedDevices":true,)"
       R"("authInitialRoute":"auth/bridge/step","twoSV":{"bridgeInitiateData":{"apnsTopic":"t",)"
       R"("phoneNumberVerification":{"trustedPhoneNumbers":[{"id":9,"pushMode":"sms","nonFTEU":false}]}}}}}</script></html>)",
       true, true, 9, "sms"},
      {"bridge route named but no bridge data", R"({"authInitialRoute":"auth/bridge/step","hasTrustedDevices":true})",
       true, false, 0, ""},
      {"unreadable", "<html>nothing</html>", true, false, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TwoFactorOptions options = read_two_factor_options(row.body);
    EXPECT_EQ(options.trusted_devices, row.trusted_devices);
    EXPECT_EQ(options.bridge_route, row.bridge);
    EXPECT_EQ(options.phone.has_value(), row.phone_id != 0);
    // Keeps a missing phone from being dereferenced; the mismatch itself has already been reported
    // by the line above.
    if (options.phone) {
      EXPECT_EQ(options.phone->id, row.phone_id);
      EXPECT_EQ(options.phone->mode, row.mode);
    }
  }
  EXPECT_TRUE(read_two_factor_options(R"({"fsaChallenge":{},"keyNames":["k"]})").security_key);
  EXPECT_TRUE(read_two_factor_options(R"({"securityCode":{"tooManyCodesSent":true}})").locked);
  // The error code stays text, with its minus sign.
  EXPECT_EQ(read_two_factor_options(R"({"serviceErrors":[{"code":"-28248"}]})").error_code, "-28248");
}

TEST(AuthAnswers, AccountAnswers) {
  // The dsid is a JSON number here and too large for 32 bits; the other body carries it as text.
  const std::string trusted =
      R"({"dsInfo":{"dsid":20000000001,"hsaVersion":2},"hsaTrustedBrowser":true,)"
      R"("webservices":{"findme":{"url":"https://p61-fmipweb.icloud.com:443"}}})";
  const std::string one_factor =
      R"({"dsInfo":{"dsid":"1","hsaVersion":2},"hsaTrustedBrowser":false,"apps":{"find":{"canLaunchWithOneFactor":true}},)"
      R"("webservices":{"findme":{"url":"https://p61-fmipweb.icloud.com:443"}}})";
  using Kind = AccountAnswer::Kind;
  // The "hidden 401" row reuses the trusted body, so the header alone turns signed_in into
  // not_signed_in. A 400 means session_refused only with the session token text. An hsaVersion of
  // 1e300 must not be converted, and then no code is asked for.
  const struct {
    const char* name;
    HttpResponse answer;
    Kind kind;
    bool needs_code;
    bool one_factor;
  } rows[] = {
      {"trusted", response(200, trusted), Kind::signed_in, false, false},
      {"hidden 401", response(200, trusted, {{"x-apple-i-rscd", "401"}}), Kind::not_signed_in, false, false},
      {"503", response(503, ""), Kind::throttled, false, false},
      {"429", response(429, "", {{"retry-after", "30"}}), Kind::rate_limited, false, false},
      {"421", response(421, R"({"success":false,"error":1})"), Kind::not_signed_in, false, false},
      {"ACCESS_DENIED in a 200", response(200, R"({"error":"ACCESS_DENIED"})"), Kind::throttled, false, false},
      {"new terms", response(200, R"({"termsUpdateNeeded":true,"dsInfo":{}})"), Kind::terms_pending, false, false},
      {"China", response(200, R"({"domainToUse":"iCloud.com.cn"})"), Kind::moved_to_china, false, false},
      {"China by 302, any letter case", response(302, R"({"domainToUse":"ICLOUD.COM.CN"})"), Kind::moved_to_china, false,
       false},
      {"another region by 302", response(302, R"({"domainToUse":"iCloud.example"})"), Kind::other_region, false, false},
      {"domainToUse not text", response(200, R"({"domainToUse":7})"), Kind::other_region, false, false},
      {"302 without domainToUse", response(302, "{}"), Kind::not_signed_in, false, false},
      {"session token refused", response(400, R"({"success":false,"error":"Invalid Session Token"})"),
       Kind::session_refused, false, false},
      {"another 400", response(400, R"({"error":"bad request"})"), Kind::not_signed_in, false, false},
      {"untrusted, one factor allowed", response(200, one_factor), Kind::signed_in, true, true},
      {"hsaVersion absurd", response(200, R"({"dsInfo":{"hsaVersion":1e300},"hsaTrustedBrowser":false})"),
       Kind::signed_in, false, false},
      {"not JSON", response(200, "<html>"), Kind::not_signed_in, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const AccountAnswer answer = read_account_answer(row.answer);
    EXPECT_EQ(answer.kind, row.kind);
    EXPECT_EQ(answer.needs_code, row.needs_code);
    EXPECT_EQ(answer.one_factor_find_my, row.one_factor);
  }
  // The number comes back as text with all its digits.
  EXPECT_EQ(read_account_answer(response(200, trusted)).dsid, "20000000001");
  // Apple's region name reaches the user's message: printable, one line, not longer than 64 characters.
  EXPECT_EQ(read_account_answer(response(302, R"({"domainToUse":"iCloud.example"})")).region, "iCloud.example");
  // Replacement works byte by byte: the newline becomes one question mark, and é, two bytes in
  // UTF-8, becomes two.
  EXPECT_EQ(read_account_answer(response(302, R"({"domainToUse":"a\nb\u00e9c"})")).region, "a?b??c");
  // Of 500 characters 64 are kept, and the ellipsis that marks the cut is added after them.
  EXPECT_EQ(read_account_answer(response(302, json{{"domainToUse", std::string(500, 'x')}}.dump())).region,
            std::string(64, 'x') + "…");
  // A plain http address is dropped and comes back as empty text.
  EXPECT_EQ(read_account_answer(response(200, R"({"dsInfo":{},"webservices":{"findme":{"url":"http://x"}}})")).findme_url,
            "");
}

TEST(AuthAnswers, StatusRetryAfterAndDetail) {
  // The header replaces a 200, but on the next line a 409 stands although the header says 401.
  EXPECT_EQ(effective_status(response(200, "", {{"x-apple-i-rscd", "403"}})), 403);
  EXPECT_EQ(effective_status(response(409, "", {{"x-apple-i-rscd", "401"}})), 409);
  // Only a plain count of seconds is read. 0 is a valid wait, 86401 is one second more than a day
  // and is refused, and the twenty-digit value would overflow a long long. The date form that HTTP
  // also permits gives no value.
  for (const auto& [value, seconds] : std::vector<std::pair<std::string, std::optional<long long>>>{
           {"120", 120}, {"0", 0}, {"86401", std::nullopt}, {"-5", std::nullopt}, {"1e9", std::nullopt},
           {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(retry_after_seconds(response(429, "", {{"retry-after", value}})), seconds) << value;
  }
  EXPECT_EQ(failure_detail(response(401, R"({"serviceErrors":[{"code":"-20101"}]})"), json::parse(R"({"serviceErrors":[{"code":"-20101"}]})")),
            "Apple-Code -20101, HTTP 401");
  // Apple's text in the code field is not repeated to the user.
  const json odd = json::parse(R"({"service_errors":[{"code":"please call 555-0100 now"}]})");
  EXPECT_EQ(failure_detail(response(400, odd.dump()), odd), "HTTP 400");
  // A 409 is not a yes by itself: valid must be the JSON boolean true, and the text "true" on the
  // next line does not count.
  EXPECT_TRUE(code_accepted(409, json::parse(R"({"securityCode":{"valid":true}})")));
  EXPECT_FALSE(code_accepted(409, json::parse(R"({"securityCode":{"valid":"true"}})")));
}


// What decides is the code -20209, matched whole: as text or number, in any entry, under either
// spelling of the list, or in the header. A 403 without it is not a lock, and neither is -202090
// or a bare -20209 with no error list around it.
TEST(AuthAnswers, LockedAccountIsReadFromEveryErrorListWhateverTheStatus) {
  const struct {
    const char* what;
    HttpResponse answer;
    bool locked;
  } rows[] = {
      {"403 at complete", response(403, R"({"serviceErrors":[{"code":"-20209","message":"locked"}]})"), true},
      {"200 with X-Apple-I-Rscd 403", response(200, R"({"serviceErrors":[{"code":"-20209"}]})", {{"x-apple-i-rscd", "403"}}),
       true},
      {"second entry of service_errors", response(401, R"({"service_errors":[{"code":"-20101"},{"code":"-20209"}]})"), true},
      {"a number, not a text", response(403, R"({"serviceErrors":[{"code":-20209}]})"), true},
      {"only in X-Apple-I-Ercd", response(403, "<html></html>", {{"x-apple-i-ercd", "-20209"}}), true},
      {"wrong password", response(401, R"({"serviceErrors":[{"code":"-20101"}]})"), false},
      {"a 403 naming nothing", response(403, R"({"statusCode":"403"})"), false},
      {"a longer code", response(403, R"({"serviceErrors":[{"code":"-202090"}]})"), false},
      {"not JSON", response(403, "-20209"), false},
  };
  for (const auto& row : rows) EXPECT_EQ(account_locked(row.answer), row.locked) << row.what;
}

// A 412 counts as a yes even with an empty body, provided that neither the body nor the header
// names an error and the code is not locked. The 409 that code_accepted takes is refused here, so
// the two functions cannot stand in for each other.
TEST(AuthAnswers, CodeAnswered412IsAcceptedUnlessItNamesAnError) {
  const struct {
    const char* what;
    HttpResponse answer;
    bool accepted;
  } rows[] = {
      {"412 valid:true", response(412, R"({"securityCode":{"code":"042917","valid":true}})"), true},
      {"412 with an empty body", response(412, ""), true},
      {"412 -21669 in the body", response(412, R"({"service_errors":[{"code":"-21669"}],"hasError":true})"), false},
      {"412 -21669 in X-Apple-I-Ercd", response(412, "{}", {{"x-apple-i-ercd", "-21669"}}), false},
      {"412 locked", response(412, R"({"securityCode":{"securityCodeLocked":true}})"), false},
      {"400 wrong code", response(400, R"({"service_errors":[{"code":"-21669"}]})"), false},
      {"409 valid:true is the other kind of yes", response(409, R"({"securityCode":{"valid":true}})"), false},
  };
  for (const auto& row : rows) {
    // With exceptions off, the empty body of the second row gives a discarded value instead of a
    // throw, and the function under test has to cope with it.
    const json body = json::parse(row.answer.body, nullptr, false);
    EXPECT_EQ(code_accepted_for_repair(row.answer, body), row.accepted) << row.what;
  }
}

TEST(AuthAnswers, TrustEndIsTheExpiresOfTheHsaTrustCookie) {
  // Ends with a semicolon and a space, so each row can append its own attributes.
  const std::string trust = "X-APPLE-WEBAUTH-HSA-TRUST-20000000001=\"v=1:t=Q\"; Domain=.icloud.test; Path=/; Secure; ";
  // The second row puts another cookie with an earlier date first, so taking the first Expires
  // found would give 1767225600 instead of 1792567680. No expiry, an unreadable date and a missing
  // cookie all give the same empty result.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<long long> end;
  } rows[] = {
      {"Expires", {{"set-cookie", trust + "Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly"}}, 1792567680},
      {"attribute in lower case, among other cookies",
       {{"set-cookie", "X-APPLE-WEBAUTH-TOKEN=\"v=2:t=Z\"; Expires=Thu, 01 Jan 2026 00:00:00 GMT"},
        {"set-cookie", trust + "expires=Wed, 21 Oct 2026 07:28:00 GMT"}},
       1792567680},
      {"a session cookie has no end", {{"set-cookie", trust + "HttpOnly"}}, std::nullopt},
      {"a date that is none", {{"set-cookie", trust + "Expires=tomorrow"}}, std::nullopt},
      {"no such cookie", {{"set-cookie", "X-APPLE-WEBAUTH-TOKEN=\"v=2:t=Z\"; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}},
       std::nullopt},
  };
  // The name is passed as a prefix because the cookie's full name goes on with the account's
  // number.
  for (const auto& row : rows)
    EXPECT_EQ(cookie_expiry(response(200, "{}", row.headers), "X-APPLE-WEBAUTH-HSA-TRUST-"), row.end) << row.what;
}
}  // namespace
}  // namespace corvala::web
