#include "dialogs/trust_end_text.h"

#include <QDateTime>

namespace corvala {

QString trust_end_sentence(TrustEnd end) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
  // A fixed day.month.year, whatever the system's locale says.
  const QString date = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("dd.MM.yyyy"));
  return QStringLiteral("Apple fragt ab dem %1 wieder nach einem Bestätigungscode.").arg(date);
}

}  // namespace corvala
