#pragma once
// What the user reads after a ring went out: the success box's title and text, the same words a ring
// from the command line shows as its desktop notice.
#include <QString>
#include <chrono>
#include <optional>

#include "icloud/trust_end.h"

namespace corvala {

// What the session knew about the ring besides its success.
struct RingNotes {
  std::optional<TrustEnd> trust_ends;  // when Apple asks for a code again; none while unknown
  bool password_only = false;          // signed in on the password alone, which Apple e-mails the owner about
};

// "Signalton"
QString success_title();

// "✅ Signalton wird auf «NAME» abgespielt.", followed by one line for each note that matters now: the
// trust ending within a few days (and how to renew it), or Apple's e-mail about this ring's sign-in.
QString success_text(const QString& device_name, const RingNotes& notes,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace corvala
