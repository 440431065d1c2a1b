/*
 * Turns the instant at which a trust ends into a German sentence, by way of whole epoch seconds
 * and the machine's local time zone.
 */
#include "dialogs/trust_end_text.h"

#include <QDateTime>

namespace corvala {

QString trust_end_date(TrustEnd end) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
  return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("dd.MM.yyyy"));
}

QString trust_end_sentence(TrustEnd end) {
  return QStringLiteral("Bestätigungscode wieder nötig ab dem %1.").arg(trust_end_date(end));
}

}  // namespace corvala
