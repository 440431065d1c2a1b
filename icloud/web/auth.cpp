#include "icloud/web/auth.h"

#include <openssl/crypto.h>

#include <array>

#include "icloud/web/encoding.h"
#include "icloud/web/failure.h"
#include "icloud/web/srp.h"

namespace corvala::web {

namespace {

using json = nlohmann::json;
using Caller = Connection::Caller;

std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return {};
}

// Apple's own error code: from the body's error list, else from X-Apple-I-Ercd.
std::string apple_code(const HttpResponse& response, const json& body) {
  if (body.is_object()) {
    for (const char* key : {"serviceErrors", "service_errors"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
        if (auto code = (*it)[0].find("code"); code != (*it)[0].end()) return as_text(*code);
      }
    }
  }
  return response.header("x-apple-i-ercd").value_or("");
}

std::string detail(const HttpResponse& response, const json& body) {
  const std::string code = apple_code(response, body);
  const std::string status = "HTTP " + std::to_string(response.status);
  return code.empty() ? status : "Apple-Code " + code + ", " + status;
}

bool is_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool wants_security_key(const json& body) {
  return body.is_object() && (body.contains("fsaChallenge") || body.contains("keyNames"));
}

// The two-factor options arrive as JSON or, lately, inside the HTML page's boot_args script.
json two_factor_options(const std::string& body) {
  json doc = parse_json(body);
  if (doc.is_object()) return doc;
  const auto marker = body.find("boot_args");
  if (marker == std::string::npos) return {};
  const auto start = body.find('>', marker);
  const auto end = body.find("</script>", start == std::string::npos ? marker : start);
  if (start == std::string::npos || end == std::string::npos) return {};
  doc = parse_json(body.substr(start + 1, end - start - 1));
  return doc.is_object() ? doc : json();
}

// The options have moved around over the years; look in every place they have been seen.
const json* option(const json& options, const char* key) {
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
    const json& object = options.at(pointer);
    if (!object.is_object()) continue;
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

bool has_trusted_devices(const json& options) {
  if (const json* none = option(options, "noTrustedDevices"); none && none->is_boolean() && none->get<bool>()) return false;
  if (const json* has = option(options, "hasTrustedDevices"); has && has->is_boolean() && !has->get<bool>()) return false;
  if (const json* count = option(options, "trustedDeviceCount"); count && count->is_number() && count->get<int>() == 0)
    return false;
  return true;
}

const json* trusted_phone(const json& options) {
  if (const json* phone = option(options, "trustedPhoneNumber"); phone && phone->is_object() && phone->contains("id"))
    return phone;
  if (const json* phones = option(options, "trustedPhoneNumbers"); phones && phones->is_array()) {
    for (const json& phone : *phones)
      if (phone.is_object() && phone.contains("id")) return &phone;
  }
  return nullptr;
}

bool code_locked(const json& body) {
  if (!body.is_object()) return false;
  for (const json* place : {&body, body.contains("securityCode") ? &body["securityCode"] : nullptr}) {
    if (!place) continue;
    if (is_true(*place, "securityCodeLocked") || is_true(*place, "tooManyCodesValidated")) return true;
  }
  return false;
}

}  // namespace

Authenticator::Authenticator(Connection& connection, SecretBytes password)
    : connection_(connection), password_(std::move(password)) {}

Authenticator::Outcome Authenticator::signed_in() {
  trusted_ = true;
  return Outcome::signed_in;
}

Authenticator::Outcome Authenticator::sign_in(bool check_password) {
  code_pending_ = code_accepted_ = trusted_ = false;
  if (check_password) return srp_sign_in(true);
  if (connection_.has_web_session_cookie()) {
    const Login login = validate();
    if (login == Login::trusted) return signed_in();
    if (login == Login::moved_to_china) {
      move_to_china();
      return srp_sign_in(true);
    }
  }
  if (!connection_.state().session_token.empty()) {
    const Login login = account_login();
    if (login == Login::trusted) return signed_in();
    if (login == Login::moved_to_china) move_to_china();
  }
  return srp_sign_in(true);
}

void Authenticator::reauthenticate(bool full) {
  trusted_ = false;
  if (!full) {
    if (connection_.has_web_session_cookie() && validate() == Login::trusted) {
      trusted_ = true;
      return;
    }
    if (!connection_.state().session_token.empty() && account_login() == Login::trusted) {
      trusted_ = true;
      return;
    }
  }
  srp_sign_in(false);
}

Authenticator::Outcome Authenticator::srp_sign_in(bool may_ask_for_code) {
  for (;;) {
    const Proof proof = srp_exchange();
    if (proof == Proof::accepted) {
      const Login login = account_login();
      if (login == Login::trusted) return signed_in();
      if (login == Login::moved_to_china) {
        if (moved_) throw failure(Failure::unexpected_answer, "wiederholter Regionswechsel");
        move_to_china();
        continue;
      }
      if (login == Login::refused) throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(last_status_));
    }
    if (!may_ask_for_code) throw failure(Failure::new_code_needed);
    request_code();
    return Outcome::code_needed;
  }
}

Authenticator::Proof Authenticator::srp_exchange() {
  const HttpResponse boot = connection_.bootstrap_sign_in();
  if (boot.status == 503) throw failure(Failure::signin_throttled);

  const srp::Client client;
  const std::string& account = connection_.account();
  const std::string init_body =
      json{{"a", base64_encode(client.A())}, {"accountName", account}, {"protocols", {"s2k", "s2k_fo"}}}.dump();
  const HttpResponse init = connection_.idmsa("POST", "/signin/init", &init_body, Caller::sign_in);
  const json challenge = parse_json(init.body);
  if (init.status == 503) throw failure(Failure::signin_throttled);
  if (init.status == 401 || init.status == 403) throw failure(Failure::wrong_credentials, detail(init, challenge));
  if (!is_success(init.status)) throw failure(Failure::unexpected_answer, detail(init, challenge));

  auto field = [&](const char* key) -> const json* {
    if (!challenge.is_object()) return nullptr;
    auto it = challenge.find(key);
    return it == challenge.end() ? nullptr : &*it;
  };
  const json* salt_text = field("salt");
  const json* b_text = field("b");
  const json* iteration = field("iteration");
  const json* protocol_name = field("protocol");
  const json* c = field("c");
  if (!salt_text || !salt_text->is_string() || !b_text || !b_text->is_string() || !iteration ||
      !iteration->is_number_integer() || !protocol_name || !protocol_name->is_string() || !c)
    throw failure(Failure::unexpected_answer, "unvollständige Anmeldeantwort, HTTP " + std::to_string(init.status));
  const auto salt = base64_decode(salt_text->get<std::string>());
  const auto B = base64_decode(b_text->get<std::string>());
  const auto protocol = srp::protocol_from_name(protocol_name->get<std::string>());
  const long long iterations = iteration->get<long long>();
  if (!salt || salt->empty() || !B || B->empty() || iterations < 1 || iterations > 10'000'000)
    throw failure(Failure::unexpected_answer, "ungültige Anmeldeantwort");
  if (!protocol) throw failure(Failure::unexpected_answer, "unbekanntes Anmeldeverfahren");

  const srp::Proof proof = client.prove(account, password_.text(), *salt, static_cast<int>(iterations), *protocol, *B);
  const std::string& trust_token = connection_.state().trust_token;
  const std::string complete_body = json{{"accountName", account},
                                         {"c", *c},
                                         {"m1", base64_encode(proof.m1)},
                                         {"m2", base64_encode(proof.m2)},
                                         {"rememberMe", true},
                                         {"trustTokens", trust_token.empty() ? json::array() : json::array({trust_token})}}
                                        .dump();
  const HttpResponse complete =
      connection_.idmsa("POST", "/signin/complete?isRememberMeEnabled=true", &complete_body, Caller::sign_in);
  const json answer = parse_json(complete.body);

  if (is_success(complete.status)) return Proof::accepted;
  switch (complete.status) {
    case 409:
      if (wants_security_key(answer)) throw failure(Failure::security_key_required);
      return Proof::code_needed;
    case 412: {
      const std::string empty = "{}";
      const HttpResponse repair = connection_.idmsa("POST", "/repair/complete", &empty, Caller::sign_in);
      if (is_success(repair.status)) return Proof::accepted;
      if (repair.status == 503) throw failure(Failure::signin_throttled);
      throw failure(Failure::action_on_icloud);
    }
    case 401:
    case 403:
      // Refused for good: nothing saved may sign in again with these tokens and cookies.
      connection_.forget_credentials();
      throw failure(Failure::wrong_credentials, detail(complete, answer));
    case 503:
      throw failure(Failure::signin_throttled);
    default:
      throw failure(Failure::unexpected_answer, detail(complete, answer));
  }
}

Authenticator::Login Authenticator::validate() { return read_account(connection_.setup("/validate", "null")); }

Authenticator::Login Authenticator::account_login() {
  const SessionState& state = connection_.state();
  const std::string body = json{{"accountCountryCode", state.account_country},
                                {"dsWebAuthToken", state.session_token},
                                {"extended_login", true},
                                {"trustToken", state.trust_token}}
                               .dump(-1, ' ', false, json::error_handler_t::replace);
  return read_account(connection_.setup("/accountLogin", body));
}

Authenticator::Login Authenticator::read_account(const HttpResponse& response) {
  last_status_ = response.status;
  if (response.status == 503) throw failure(Failure::signin_throttled);
  if (!is_success(response.status)) return Login::refused;
  const json doc = parse_json(response.body);
  if (!doc.is_object()) return Login::refused;
  if (doc.contains("domainToUse")) return Login::moved_to_china;

  const std::string code = apple_code(response, doc);
  const std::string error = doc.contains("error") ? as_text(doc["error"]) : std::string();
  for (const std::string& reason : {code, error}) {
    if (reason == "ACCESS_DENIED") throw failure(Failure::signin_throttled);
    if (reason == "AUTHENTICATION_FAILED" || reason == "ZONE_NOT_FOUND") throw failure(Failure::action_on_icloud);
  }
  if (is_true(doc, "termsUpdateNeeded")) throw failure(Failure::action_on_icloud);
  if (is_true(doc, "hasError") || !code.empty() || !doc.contains("dsInfo") || !doc["dsInfo"].is_object())
    return Login::refused;

  const json& info = doc["dsInfo"];
  SessionState& state = connection_.state();
  if (auto dsid = as_text(info.value("dsid", json())); !dsid.empty()) state.dsid = dsid;
  state.findme_url.clear();
  if (const json::json_pointer url("/webservices/findme/url"); doc.contains(url) && doc.at(url).is_string()) {
    const std::string value = doc.at(url).get<std::string>();
    if (value.starts_with("https://")) state.findme_url = value;
  }
  connection_.persist();

  const json version = info.value("hsaVersion", json());
  const bool two_factor = version.is_number_integer() && version.get<int>() == 2;
  const bool needs_code = two_factor && (is_true(doc, "hsaChallengeRequired") || !is_true(doc, "hsaTrustedBrowser"));
  return needs_code ? Login::untrusted : Login::trusted;
}

void Authenticator::move_to_china() {
  moved_ = true;
  SessionState& state = connection_.state();
  state.region = "cn";
  // The idmsa session belongs to the global hosts; the trust token may still be honoured.
  state.scnt.clear();
  state.session_id.clear();
  state.auth_attributes.clear();
  state.session_token.clear();
  connection_.persist();
}

void Authenticator::request_code() {
  const HttpResponse page = connection_.idmsa("GET", "", nullptr, Caller::verify, "text/html, application/json");
  if (page.status == 503) throw failure(Failure::signin_throttled);
  // Unreadable options: assume trusted devices, the common case (and the code may be under way).
  const json options = is_success(page.status) ? two_factor_options(page.body) : json();
  if (wants_security_key(options) || option(options, "fsaChallenge") || option(options, "keyNames"))
    throw failure(Failure::security_key_required);

  phone_id_.reset();
  phone_mode_.clear();
  if (has_trusted_devices(options)) {
    // Since early 2026 Apple sends the code only when asked; before, this was a harmless repeat.
    const HttpResponse push = connection_.idmsa("PUT", "/verify/trusteddevice/securitycode", nullptr, Caller::verify);
    if (push.status == 503) throw failure(Failure::signin_throttled);
  } else {
    const json* phone = trusted_phone(options);
    const auto id = phone ? phone->find("id") : json::const_iterator();
    if (!phone || id == phone->end() || !id->is_number_integer())
      throw failure(Failure::code_not_sent, "keine Telefonnummer");
    phone_id_ = id->get<int>();
    const auto mode = phone->find("pushMode");
    phone_mode_ = mode != phone->end() && mode->is_string() ? mode->get<std::string>() : std::string();
    if (phone_mode_.empty()) phone_mode_ = "sms";
    const std::string body = json{{"phoneNumber", {{"id", *phone_id_}}}, {"mode", phone_mode_}}.dump();
    const HttpResponse sent = connection_.idmsa("PUT", "/verify/phone", &body, Caller::verify);
    if (sent.status == 503) throw failure(Failure::signin_throttled);
    if (!is_success(sent.status)) throw failure(Failure::code_not_sent, detail(sent, parse_json(sent.body)));
  }
  code_pending_ = true;
}

bool Authenticator::submit_code(const std::string& code) {
  if (!code_pending_) return false;
  json body = {{"securityCode", {{"code", code}}}};
  std::string path = "/verify/trusteddevice/securitycode";
  if (phone_id_) {
    body["phoneNumber"] = {{"id", *phone_id_}};
    body["mode"] = phone_mode_;
    path = "/verify/phone/securitycode";
  }
  std::string text = body.dump();
  auto& typed = body["securityCode"]["code"].get_ref<std::string&>();
  OPENSSL_cleanse(typed.data(), typed.size());
  const HttpResponse response = connection_.idmsa("POST", path, &text, Caller::verify);
  OPENSSL_cleanse(text.data(), text.size());
  const json answer = parse_json(response.body);

  const json::json_pointer valid("/securityCode/valid");
  const bool accepted = is_success(response.status) ||
                        (response.status == 409 && answer.is_object() && answer.contains(valid) &&
                         answer.at(valid).is_boolean() && answer.at(valid).get<bool>());
  if (accepted) {
    code_pending_ = false;
    code_accepted_ = true;
    return true;
  }
  if (code_locked(answer)) throw failure(Failure::code_locked);
  if (response.status == 412) throw failure(Failure::action_on_icloud);
  if (response.status == 503) throw failure(Failure::signin_throttled);
  if (response.status == 400 || apple_code(response, answer) == "-21669") return false;
  throw failure(Failure::unexpected_answer, detail(response, answer));
}

void Authenticator::trust() {
  const HttpResponse response = connection_.idmsa("GET", "/2sv/trust", nullptr, Caller::verify);
  if (response.status == 503) throw failure(Failure::signin_throttled);
  code_accepted_ = false;
  if (!is_success(response.status)) {
    connection_.forget_credentials();
    throw failure(Failure::not_trusted);
  }
  switch (account_login()) {
    case Login::trusted:
      trusted_ = true;
      return;
    case Login::untrusted:
      throw failure(Failure::not_trusted);
    case Login::moved_to_china:
      if (moved_) throw failure(Failure::unexpected_answer, "wiederholter Regionswechsel");
      move_to_china();
      srp_sign_in(false);
      return;
    case Login::refused:
      throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(last_status_));
  }
}

}  // namespace corvala::web
