// Any body, with any status and Apple headers, as an answer of the sign-in services (signin/init,
// signin/complete, the two-factor options, accountLogin, validate): the readers never throw, and what
// they hand on stays inside what the sign-in may use.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_checks.h"
#include "icloud/web/auth_answers.h"

using namespace corvala;
using nlohmann::json;

namespace {

// The first line, when there is one, is taken apart as "status header-value" so the status and the
// headers Apple may add vary too; the rest is the body.
web::HttpResponse response_from(const std::string& input) {
  web::HttpResponse response{200, {}, input};
  const auto newline = input.find('\n');
  if (newline == std::string::npos || newline > 64) return response;
  const std::string head = input.substr(0, newline);
  response.body = input.substr(newline + 1);
  const auto space = head.find(' ');
  const std::string status = head.substr(0, space);
  if (!status.empty() && status.size() <= 3 && status.find_first_not_of("0123456789") == std::string::npos)
    response.status = std::stol(status);
  if (space != std::string::npos) {
    const std::string value = head.substr(space + 1);
    for (const char* name : {"x-apple-i-rscd", "retry-after", "x-apple-i-ercd", "x-apple-session-token"})
      response.headers.emplace_back(name, value);
  }
  return response;
}

void check(const web::HttpResponse& response) {
  const json body = json::parse(response.body, nullptr, false);

  std::string problem;
  if (const auto challenge = web::read_srp_challenge(body, problem)) {
    if (challenge->iterations < 1 || challenge->iterations > web::kMaxIterations) fuzz::fail("iteration count out of range");
    if (challenge->salt.empty() || challenge->B.empty()) fuzz::fail("empty salt or B accepted");
  } else if (problem.empty()) {
    fuzz::fail("a refused challenge without a reason");
  }

  const web::TwoFactorOptions options = web::read_two_factor_options(response.body);
  if (options.phone && (options.phone->id < 0 || options.phone->id > INT_MAX)) fuzz::fail("phone id out of range");
  if (options.phone && options.phone->mode.empty()) fuzz::fail("phone without a push mode");

  const web::AccountAnswer account = web::read_account_answer(response);
  if (!account.findme_url.empty() && account.findme_url.rfind("https://", 0) != 0) fuzz::fail("Find My URL not https");
  if (account.one_factor_find_my && account.findme_url.empty()) fuzz::fail("one factor without Find My");
  if (account.kind != web::AccountAnswer::Kind::signed_in && (account.needs_code || !account.dsid.empty()))
    fuzz::fail("a refusal that still carries an account");

  const long status = web::effective_status(response);
  if (status != response.status && status != 401 && status != 403) fuzz::fail("effective status invented");
  if (const auto seconds = web::retry_after_seconds(response); seconds && (*seconds < 0 || *seconds > 86400))
    fuzz::fail("Retry-After out of range");
  const std::string detail = web::failure_detail(response, body);
  if (detail.find_first_not_of("Apple-Code HTTP,0123456789") != std::string::npos) fuzz::fail("detail repeats Apple's text");
  web::code_accepted(response.status, body);
  web::code_locked(body);
  web::wants_security_key(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // These readers have no way to refuse: not even corvala::Error may escape them.
  if (!fuzz::finishes_or_refuses([&] { check(response_from(input)); })) fuzz::fail("a reader threw corvala::Error");
  return 0;
}
