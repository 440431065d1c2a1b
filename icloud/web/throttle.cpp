/*
 * Turns 503 and 429 answers into exceptions and words the wait that goes with a 429.
 */
#include "icloud/web/throttle.h"

#include "icloud/web/auth_answers.h"
#include "icloud/web/failure.h"

namespace corvala::web {

std::string wait_text(const HttpResponse& response) {
  const auto seconds = retry_after_seconds(response);
  if (!seconds) return "in einigen Minuten";
  if (*seconds < 60) return "in einer Minute";
  // Rounds up, so the user is not sent back too early: 60 seconds give 1 minute, 61 give (61 + 59)
  // / 60 = 2.
  const long long minutes = (*seconds + 59) / 60;
  return "in etwa " + std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
}

void throw_rate_limited(const HttpResponse& response) {
  throw failure(Failure::rate_limited, wait_text(response));
}

void check_throttled(const HttpResponse& response) {
  const long status = effective_status(response);
  if (status == 503) throw failure(Failure::signin_throttled);
  if (status == 429) throw_rate_limited(response);
}

}  // namespace corvala::web
