#pragma once
// Every way the web client can fail, each with the German message the user sees: what happened
// and what to do next. Messages never carry a password, code, token or cookie; the detail is
// Apple's error code, the HTTP status or libcurl's reason.
#include <span>
#include <string_view>

#include "icloud/client.h"
#include "storage/error.h"

namespace corvala::web {

enum class Failure {
  wrong_credentials,    // detail: Apple's code or the HTTP status
  account_locked,
  signin_throttled,
  rate_limited,         // detail: how long Apple asks us to wait
  signin_start_refused,
  signin_refused_for_now,  // detail: Apple's code or the HTTP status
  service_unavailable,  // detail: HTTP status
  no_network,           // detail: libcurl's reason
  tls_failed,           // detail: libcurl's reason
  cancelled,
  security_key_required,
  action_on_icloud,
  terms_pending,
  find_my_disabled,
  unsupported_region,   // detail: the region Apple named (printable, length-capped)
  web_session_incomplete,
  code_not_sent,        // detail: HTTP status or Apple's code
  code_delivery_refused,
  sms_not_possible,     // detail: HTTP status or Apple's code
  code_locked,
  new_code_needed,
  not_trusted,
  session_expired,      // detail: HTTP status
  find_my_refused,      // detail: HTTP status; Find My refused again after a sign-in Apple accepted
  session_refused,
  cannot_play,
  password_only_unavailable,
  unexpected_answer,    // detail: HTTP status or what was wrong
  internal,             // detail: the failing component
};

struct FailureText {
  Failure failure;
  std::string_view text;  // "{}" stands for the detail
};

std::span<const FailureText> failure_table();

Error failure(Failure failure, std::string_view detail = {});

// The refusal of a ring on the password alone, with its German message.
PasswordOnlyRefused password_only_refused();

}  // namespace corvala::web
