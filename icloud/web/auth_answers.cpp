/*
 * Turns the answers of Apple's sign-in services into small values and verdicts that a sign-in flow
 * can act on. The helpers at the top cope with varying JSON: they search several places for a key,
 * take codes as text or number, and give empty or none for what they cannot use. The readers below
 * build on them, with effective_status for the real outcome and apple_code for the error named. No
 * state is kept between calls. In read_account_answer the order of the checks settles which
 * verdict wins.
 */
#include "icloud/web/auth_answers.h"

#include <array>
#include <cctype>
#include <climits>

#include <curl/curl.h>

#include "icloud/web/json_read.h"

namespace corvala::web {

namespace {

using json = nlohmann::json;

// Codes and ids arrive as text or as a number; both become text, so the number -20209 and the
// string "-20209" compare equal afterwards. Other JSON types give an empty string.
std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (auto number = integer_in(value, LLONG_MIN, LLONG_MAX)) return std::to_string(*number);
  return {};
}

// The two-factor options have moved around over the years; look in every place they have been seen.
const json* option(const json& options, const char* key) {
  // The order is the precedence: a key found in an earlier place hides the same key further down
  // under /direct.
  static const std::array<const char*, 7> places = {
      "",
      "/phoneNumberVerification",
      "/direct",
      "/direct/twoSV",
      "/direct/twoSV/phoneNumberVerification",
      "/direct/twoSV/bridgeInitiateData",
      "/direct/twoSV/bridgeInitiateData/phoneNumberVerification",
  };
  for (const char* place : places) {
    const json::json_pointer pointer(place);
    if (!options.contains(pointer)) continue;
    if (const json* value = field(options.at(pointer), key)) return value;
  }
  return nullptr;
}

// A missing or non-boolean option matches neither true nor false, so asking for false does not
// succeed just because the key is absent.
bool option_is(const json& options, const char* key, bool wanted) {
  const json* value = option(options, key);
  return value && value->is_boolean() && value->get<bool>() == wanted;
}

std::optional<TrustedPhone> read_phone(const json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto id = integer_field(record, "id", 0, INT_MAX);
  if (!id) return std::nullopt;
  TrustedPhone phone;
  phone.id = *id;
  if (const std::string* mode = text_field(record, "pushMode"); mode && !mode->empty()) phone.mode = *mode;
  if (const json* non_fteu = field(record, "nonFTEU")) phone.non_fteu = *non_fteu;
  return phone;
}

// The phone Apple marks as the one to use, else the first listed.
std::optional<TrustedPhone> trusted_phone(const json& options) {
  // A marked phone without a usable id does not end the search: the list is tried next, and there
  // the first readable entry wins, which need not be entry 0.
  if (const json* phone = option(options, "trustedPhoneNumber"))
    if (auto read = read_phone(*phone)) return read;
  if (const json* phones = option(options, "trustedPhoneNumbers"); phones && phones->is_array()) {
    for (const json& phone : *phones)
      if (auto read = read_phone(phone)) return read;
  }
  return std::nullopt;
}

// Apple's text shown to the user: printable ASCII only, and not longer than a line.
std::string shown_text(const json& value) {
  constexpr std::size_t kMaxShown = 64;
  const std::string raw = value.is_string() ? value.get<std::string>() : value.dump();
  std::string shown;
  for (const char c : raw) {
    // Tested before appending, so text of exactly 64 bytes comes back whole and the ellipsis
    // appears only when a 65th byte exists.
    if (shown.size() == kMaxShown) return shown + "…";
    shown += c >= 0x20 && c < 0x7f ? c : '?';
  }
  return shown;
}

bool same_ascii_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_session_token_refusal(const json& doc) {
  const std::string* error = text_field(doc, "error");
  return error && *error == "Invalid Session Token";
}

// Cuts the JSON out of the page by plain text search, from the first closing angle bracket after
// the marker to the next end of a script. A missing marker or content that is no object gives a
// null value, which the caller's is_object test turns away.
json boot_args(const std::string& body) {
  const auto marker = body.find("boot_args");
  if (marker == std::string::npos) return {};
  const auto start = body.find('>', marker);
  if (start == std::string::npos) return {};
  const auto end = body.find("</script>", start);
  if (end == std::string::npos) return {};
  json doc = parse_json(body.substr(start + 1, end - start - 1));
  return doc.is_object() ? doc : json();
}

}  // namespace

long effective_status(const HttpResponse& response) {
  // The header can only turn a success into a refusal: 200 with 401 in it becomes 401, while a 409
  // stays 409 whatever the header says.
  if (is_success(response.status)) {
    const std::string rscd = response.header("x-apple-i-rscd").value_or("");
    if (rscd == "401") return 401;
    if (rscd == "403") return 403;
  }
  return response.status;
}

std::string apple_code(const HttpResponse& response, const json& body) {
  for (const char* key : {"serviceErrors", "service_errors"}) {
    const json* list = field(body, key);
    // Just the first entry of a list counts here, unlike in account_locked. If it has a code, the
    // search ends even when as_text makes that empty; if not, the other spelling of the key and
    // then the header are tried.
    if (list && list->is_array() && !list->empty())
      if (const json* code = field((*list)[0], "code")) return as_text(*code);
  }
  return response.header("x-apple-i-ercd").value_or("");
}

std::string failure_detail(const HttpResponse& response, const json& body) {
  std::string code = apple_code(response, body);
  // Apple's codes are short and numeric; anything else is not worth showing.
  if (code.size() > 16 || code.find_first_not_of("-0123456789") != std::string::npos) code.clear();
  const std::string status = "HTTP " + std::to_string(response.status);
  return code.empty() ? status : "Apple-Code " + code + ", " + status;
}

std::optional<long long> retry_after_seconds(const HttpResponse& response) {
  const auto value = response.header("retry-after");
  // The cap of six digits keeps std::stoll far from overflow: 999999 is the largest value that
  // reaches it.
  if (!value || value->empty() || value->size() > 6) return std::nullopt;
  if (value->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long seconds = std::stoll(*value);
  // A longer wait is dropped, not shortened: 86400 is returned, 86401 gives none.
  if (seconds > 24 * 60 * 60) return std::nullopt;
  return seconds;
}

// Checks presence and type first, then range, encoding and scheme, and leaves at the first failure
// with problem set. On success problem is left untouched, so the returned optional is what tells
// the outcome.
std::optional<SrpChallenge> read_srp_challenge(const json& body, std::string& problem) {
  const json* salt = field(body, "salt");
  const json* b = field(body, "b");
  const json* iteration = field(body, "iteration");
  const json* protocol = field(body, "protocol");
  const json* c = field(body, "c");
  if (!salt || !salt->is_string() || !b || !b->is_string() || !iteration || !protocol || !protocol->is_string() || !c) {
    problem = "unvollständige Anmeldeantwort";
    return std::nullopt;
  }
  // This range is what makes the cast to int further down lossless; 0 and 1000001 are both
  // refused.
  const auto iterations = integer_in(*iteration, 1, kMaxIterations);
  if (!iterations) {
    problem = "ungültige Zahl von Iterationen";
    return std::nullopt;
  }
  auto salt_bytes = base64_decode(salt->get<std::string>());
  auto b_bytes = base64_decode(b->get<std::string>());
  if (!salt_bytes || salt_bytes->empty() || !b_bytes || b_bytes->empty()) {
    problem = "ungültige Anmeldeantwort";
    return std::nullopt;
  }
  const auto scheme = srp::protocol_from_name(protocol->get<std::string>());
  if (!scheme) {
    problem = "unbekanntes Anmeldeverfahren";
    return std::nullopt;
  }
  return SrpChallenge{std::move(*salt_bytes), std::move(*b_bytes), static_cast<int>(*iterations), *scheme, *c};
}

bool wants_security_key(const json& body) {
  return body.is_object() && (body.contains("fsaChallenge") || body.contains("keyNames"));
}

TwoFactorOptions read_two_factor_options(const std::string& body) {
  json options = parse_json(body);
  // A body that is no JSON object is taken for the HTML page. If that yields no object either, the
  // defaults are returned: readable false, trusted_devices true.
  if (!options.is_object()) options = boot_args(body);
  TwoFactorOptions result;
  if (!options.is_object()) return result;
  result.readable = true;
  result.security_key =
      wants_security_key(options) || option(options, "fsaChallenge") != nullptr || option(options, "keyNames") != nullptr;

  const json* count = option(options, "trustedDeviceCount");
  // One of these signs is enough to rule devices out. A count that is absent or no integer is not
  // a sign, since an empty optional differs from 0, so silence leaves trusted_devices true.
  const bool no_devices = option_is(options, "noTrustedDevices", true) || option_is(options, "hasTrustedDevices", false) ||
                          (count && integer_in(*count, 0, INT_MAX) == 0LL);
  result.trusted_devices = !no_devices;

  const json* route = option(options, "authInitialRoute");
  const json* bridge = option(options, "bridgeInitiateData");
  result.bridge_route = route && route->is_string() && route->get<std::string>() == "auth/bridge/step" &&
                        option_is(options, "hasTrustedDevices", true) && bridge && bridge->is_object() &&
                        !bridge->empty();
  result.phone = trusted_phone(options);
  result.locked = code_locked(options);
  // The blank response gives apple_code no header to fall back on, so the code comes from the
  // options themselves.
  result.error_code = apple_code(HttpResponse{}, options);
  return result;
}

bool code_locked(const json& body) {
  for (const json* place : {&body, field(body, "securityCode")}) {
    if (!place) continue;
    if (is_true(*place, "securityCodeLocked") || is_true(*place, "tooManyCodesValidated") ||
        is_true(*place, "tooManyCodesSent"))
      return true;
  }
  return false;
}

bool code_accepted(long status, const json& body) {
  if (is_success(status)) return true;
  const json* code = field(body, "securityCode");
  return status == 409 && code && is_true(*code, "valid");
}

bool code_accepted_for_repair(const HttpResponse& response, const json& body) {
  // The three conditions belong together: a 412 that names a code or reports a lock must not pass
  // as a right code.
  return effective_status(response) == 412 && apple_code(response, body).empty() && !code_locked(body);
}

bool account_locked(const HttpResponse& response) {
  constexpr std::string_view kLocked = "-20209";
  if (response.header("x-apple-i-ercd").value_or("") == kLocked) return true;
  const json body = parse_json(response.body);
  for (const char* key : {"serviceErrors", "service_errors"}) {
    const json* list = field(body, key);
    if (!list || !list->is_array()) continue;
    for (const json& entry : *list)
      if (const json* code = field(entry, "code"); code && as_text(*code) == kLocked) return true;
  }
  return false;
}

std::optional<long long> cookie_expiry(const HttpResponse& response, std::string_view name_prefix) {
  for (const auto& [header, value] : response.headers) {
    if (header != "set-cookie" || !std::string_view(value).starts_with(name_prefix)) continue;
    std::string_view rest = value;
    // Walks the pieces between semicolons. In "X=1; Path=/; Expires=D" the first two are passed
    // over; the third loses its leading space, matches without regard to case, and D is parsed as
    // the date.
    while (!rest.empty()) {
      const auto cut = rest.find(';');
      std::string_view attribute = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      while (!attribute.empty() && attribute.front() == ' ') attribute.remove_prefix(1);
      constexpr std::string_view kExpires = "expires=";
      if (attribute.size() <= kExpires.size() || !same_ascii_text(attribute.substr(0, kExpires.size()), kExpires))
        continue;
      const std::string date(attribute.substr(kExpires.size()));
      const time_t when = curl_getdate(date.c_str(), nullptr);
      if (when == -1) return std::nullopt;
      return static_cast<long long>(when);
    }
    // The first cookie with the prefix decides, even when a later one carries a date.
    return std::nullopt;
  }
  return std::nullopt;
}

bool sets_cookie(const HttpResponse& response, std::string_view name) {
  for (const auto& [header, value] : response.headers) {
    if (header != "set-cookie") continue;
    const std::string_view line = value;
    // The equals sign must follow the name directly, so asking for AB does not match ABC=1; the
    // length test keeps the index in range.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') return true;
  }
  return false;
}

AccountAnswer read_account_answer(const HttpResponse& response) {
  AccountAnswer answer;
  answer.status = effective_status(response);
  const json doc = parse_json(response.body);
  // China accounts are sent to their hosts with 302 as well as 200: the body decides, before the status.
  if (const json* domain = field(doc, "domainToUse")) {
    if (domain->is_string() && same_ascii_text(domain->get<std::string>(), "iCloud.com.cn")) {
      answer.kind = AccountAnswer::Kind::moved_to_china;
    } else {
      answer.kind = AccountAnswer::Kind::other_region;
      answer.region = shown_text(*domain);
    }
    return answer;
  }
  if (answer.status == 503) answer.kind = AccountAnswer::Kind::throttled;
  if (answer.status == 429) answer.kind = AccountAnswer::Kind::rate_limited;
  if (answer.status == 400 && is_session_token_refusal(doc)) answer.kind = AccountAnswer::Kind::session_refused;
  // The checks above set a kind without returning; other refusals leave here as not_signed_in. As
  // the status is the effective one, a 200 with a refusal in its header leaves here too.
  if (answer.status < 200 || answer.status >= 300) return answer;
  if (!doc.is_object()) return answer;
  const std::string code = apple_code(response, doc);
  const json* error = field(doc, "error");
  // Both sources are tested in turn; when each names a known reason, the error text, coming
  // second, has the last word.
  for (const std::string& reason : {code, error ? as_text(*error) : std::string()}) {
    if (reason == "ACCESS_DENIED") answer.kind = AccountAnswer::Kind::throttled;
    if (reason == "AUTHENTICATION_FAILED" || reason == "ZONE_NOT_FOUND") answer.kind = AccountAnswer::Kind::action_on_icloud;
  }
  if (answer.kind != AccountAnswer::Kind::not_signed_in) return answer;
  if (is_true(doc, "termsUpdateNeeded")) {
    answer.kind = AccountAnswer::Kind::terms_pending;
    return answer;
  }
  const json* info = field(doc, "dsInfo");
  // A flagged error, a named code or a missing dsInfo keeps the default not_signed_in, even on a
  // 200.
  if (is_true(doc, "hasError") || !code.empty() || !info || !info->is_object()) return answer;

  answer.kind = AccountAnswer::Kind::signed_in;
  if (const json* dsid = field(*info, "dsid")) answer.dsid = as_text(*dsid);
  if (const json::json_pointer url("/webservices/findme/url"); doc.contains(url) && doc.at(url).is_string()) {
    const std::string value = doc.at(url).get<std::string>();
    if (value.starts_with("https://")) answer.findme_url = value;
  }
  const bool two_factor = integer_field(*info, "hsaVersion", 0, 100) == 2LL;
  // A missing hsaTrustedBrowser counts as untrusted: hsaVersion 2 alone gives true, hsaVersion 2
  // with hsaTrustedBrowser true and no challenge gives false, and another hsaVersion gives false
  // whatever the flags say.
  answer.needs_code = two_factor && (is_true(doc, "hsaChallengeRequired") || !is_true(doc, "hsaTrustedBrowser"));
  const json::json_pointer one_factor("/apps/find/canLaunchWithOneFactor");
  answer.one_factor_find_my = !answer.findme_url.empty() && doc.contains(one_factor) &&
                              doc.at(one_factor).is_boolean() && doc.at(one_factor).get<bool>();
  return answer;
}

}  // namespace corvala::web
