#pragma once
#include <QString>

#include "icloud/trust_end.h"

namespace corvala {

// The local calendar day of the trust's end, "17.01.2027", whatever the system's locale says.
QString trust_end_date(TrustEnd end);

// The settings dialog's line: "Bestätigungscode wieder nötig ab dem 17.01.2027." (short enough for the
// dialog's width).
QString trust_end_sentence(TrustEnd end);

}  // namespace corvala
