/*
 * Builds the German success message for a ring, with at most one note after it: the password-only
 * e-mail goes before a trust that ends soon.
 */
#include "app/ring_outcome.h"

#include "dialogs/trust_end_text.h"

namespace corvala {

QString success_title() { return QStringLiteral("Signalton"); }

QString success_text(const QString& device_name, const RingNotes& notes, std::chrono::system_clock::time_point now) {
  QString text = QStringLiteral("✅ Signalton wird auf «") + device_name + QStringLiteral("» abgespielt.");
  if (notes.password_only) {
    // Each ring without a code is a fresh sign-in to Apple, and Apple tells the owner about every one.
    text += QStringLiteral(
        "\n\nApple schickt dem Inhaber des Apple-Kontos eine E-Mail über eine Anmeldung im Webbrowser: Sie stammt "
        "von diesem Klingeln ohne Bestätigungscode. Eine neue Anmeldung mit Code in den Einstellungen beendet "
        "diese E-Mails.");
  } else if (notes.trust_ends && *notes.trust_ends > now && *notes.trust_ends - now <= trust_warning_window()) {
    // Reached only while the end is still ahead: one equal to now adds nothing, one exactly
    // trust_warning_window() away still does. An unknown end adds nothing either.
    text += QStringLiteral("\n\nApple fragt ab dem %1 wieder nach einem Bestätigungscode. Zum Verlängern jetzt in "
                           "den Einstellungen neu anmelden und den Code eingeben, solange das iPhone zur Hand ist.")
                .arg(trust_end_date(*notes.trust_ends));
  }
  return text;
}

}  // namespace corvala
