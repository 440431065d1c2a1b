#pragma once
#include <QString>

#include "icloud/trust_end.h"

namespace corvala {

// "Apple fragt ab dem 17.01.2027 wieder nach einem Bestätigungscode.", dated in local time.
QString trust_end_sentence(TrustEnd end);

}  // namespace corvala
