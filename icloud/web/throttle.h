#pragma once
// Apple's brakes on sign-in: 503 and 429 end every step at once, with how long to wait.
#include <string>

#include "icloud/web/http.h"

namespace corvala::web {

// "in etwa 2 Minuten" for the rate-limit message; Apple does not always say.
std::string wait_text(const HttpResponse& response);

[[noreturn]] void throw_rate_limited(const HttpResponse& response);

// 503 and 429 end every step at once: trying on only extends Apple's block.
void check_throttled(const HttpResponse& response);

}  // namespace corvala::web
