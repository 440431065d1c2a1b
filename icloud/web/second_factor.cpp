#include "icloud/web/second_factor.h"

#include "icloud/web/failure.h"
#include "icloud/web/json_read.h"
#include "icloud/web/throttle.h"
#include "storage/secret.h"

namespace corvala::web {

namespace {

using json = nlohmann::json;
using Caller = Connection::Caller;

}  // namespace

SecondFactor::SecondFactor(Connection& connection) : connection_(connection) {}

bool SecondFactor::request_code() {
  const HttpResponse page = connection_.idmsa("GET", "", nullptr, Caller::verify, "text/html, application/json");
  check_throttled(page);
  // Since mid-2026 the options may come back as 409 with the usual body.
  const long status = effective_status(page);
  const TwoFactorOptions options =
      is_success(status) || status == 409 ? read_two_factor_options(page.body) : TwoFactorOptions{};
  if (options.security_key) throw failure(Failure::security_key_required);
  if (options.locked) throw failure(Failure::code_locked);
  if (!options.error_code.empty()) throw failure(Failure::code_not_sent, failure_detail(page, parse_json(page.body)));

  phone_.reset();
  // Accounts without trusted devices get the code by SMS; so do accounts whose devices icloud.com
  // reaches over the bridge push, whose codes the classic code check refuses. Exactly one delivery
  // per prompt: a second one would void the first code.
  Sent sent = Sent::refused;
  if (!options.trusted_devices) {
    if (!options.phone) throw failure(Failure::code_not_sent, "keine Telefonnummer");
    sent = send_sms(*options.phone, /*push_if_refused=*/false);
  } else if (options.bridge_route && options.phone) {
    sent = send_sms(*options.phone, /*push_if_refused=*/true);
    if (sent == Sent::refused) sent = push_to_devices();
  } else {
    sent = push_to_devices();
  }
  return sent == Sent::yes;
}

SecondFactor::Sent SecondFactor::send_sms(const TrustedPhone& phone, bool push_if_refused) {
  json number = {{"id", phone.id}};
  if (phone.non_fteu) number["nonFTEU"] = *phone.non_fteu;
  const std::string body = json{{"phoneNumber", number}, {"mode", phone.mode}}.dump();
  const HttpResponse sent = connection_.idmsa("PUT", "/verify/phone", &body, Caller::verify);
  check_throttled(sent);
  const json answer = parse_json(sent.body);
  if (code_locked(answer)) throw failure(Failure::code_locked);
  // 409 with the usual body also means "sent"; only an error in the body says otherwise.
  const long status = effective_status(sent);
  if ((is_success(status) || status == 409) && apple_code(sent, answer).empty()) {
    phone_ = phone;
    return Sent::yes;
  }
  if (status == 403) return Sent::forbidden;
  if (push_if_refused) return Sent::refused;
  throw failure(Failure::sms_not_possible, failure_detail(sent, answer));
}

SecondFactor::Sent SecondFactor::push_to_devices() {
  // Since early 2026 Apple sends a device code only when asked.
  const HttpResponse sent = connection_.idmsa("PUT", "/verify/trusteddevice/securitycode", nullptr, Caller::verify);
  check_throttled(sent);
  return effective_status(sent) == 403 ? Sent::forbidden : Sent::yes;
}

bool SecondFactor::submit_code(const std::string& code) {
  json body = {{"securityCode", {{"code", code}}}};
  std::string path = "/verify/trusteddevice/securitycode";
  if (phone_) {
    body["phoneNumber"] = {{"id", phone_->id}};
    body["mode"] = phone_->mode;
    path = "/verify/phone/securitycode";
  }
  std::string text = body.dump();
  auto& typed = body["securityCode"]["code"].get_ref<std::string&>();
  wipe(typed);
  const HttpResponse response = connection_.idmsa("POST", path, &text, Caller::verify);
  wipe(text);
  const json answer = parse_json(response.body);
  const long status = effective_status(response);

  if (web::code_accepted(status, answer)) return true;
  if (code_locked(answer)) throw failure(Failure::code_locked);
  check_throttled(response);
  // A right code can come back as 412 while Apple has a repair step pending: trust decides, and the
  // code is neither sent again nor replaced by a new one.
  if (code_accepted_for_repair(response, answer)) {
    accepted_for_repair_ = true;
    return true;
  }
  if (status == 412 && apple_code(response, answer) != "-21669") throw failure(Failure::action_on_icloud);
  // A wrong code: the same prompt goes on, with no new code requested (that would void this one).
  if (status == 400 || apple_code(response, answer) == "-21669") return false;
  throw failure(Failure::unexpected_answer, failure_detail(response, answer));
}

}  // namespace corvala::web
