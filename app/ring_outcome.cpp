#include "app/ring_outcome.h"

namespace corvala {

QString success_title() { return QStringLiteral("Signalton"); }

QString success_text(const QString& device_name) {
  return QStringLiteral("✅ Signalton wird auf «") + device_name + QStringLiteral("» abgespielt.");
}

}  // namespace corvala
