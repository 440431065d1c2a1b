/*
 * Turns a Failure code, with an optional detail, into the German message the user reads. The
 * wording sits in one constant table; failure() looks up the row, puts the detail into its
 * placeholder and returns the finished Error, which the caller has to throw or pass on itself.
 * password_only_refused() takes its text by the same path but wraps it in a type of its own, and
 * failure_table() gives read access to the raw rows, placeholders included.
 */
#include "icloud/web/failure.h"

#include <array>
#include <string>

namespace corvala::web {

namespace {

// Each text has at most one "{}", and the sentence around it dictates the form of the detail. In
// most rows it stands in parentheses or after a colon and needs a short phrase without a final
// full stop, as curl_reason() builds them; rate_limited needs a time phrase such as "in 5
// Minuten", and unsupported_region puts the detail in quotation marks. The array size is written
// out: a row more than 29 does not compile, while a row fewer does and leaves a filler entry at
// the end, so change the number together with the rows.
constexpr std::array<FailureText, 29> kTable = {{
    {Failure::wrong_credentials,
     "Apple hat die Anmeldung abgelehnt: Apple-ID oder Passwort ist falsch ({}). "
     "Bitte beides in den Einstellungen prüfen und erneut anmelden."},
    // Every further sign-in can make Apple lock the account again: no word of waiting or retrying.
    {Failure::account_locked,
     "Apple hat dieses Apple-Konto aus Sicherheitsgründen gesperrt (Apple-Code -20209). Bitte das Konto zuerst "
     "auf iforgot.apple.com entsperren (dabei verlangt Apple eventuell ein neues Passwort) und danach in den "
     "Einstellungen neu anmelden."},
    {Failure::signin_throttled,
     "Apple nimmt im Moment keine Anmeldungen an (zu viele Versuche). Bitte in einigen Minuten erneut versuchen."},
    {Failure::rate_limited,
     "Apple begrenzt im Moment die Anfragen (zu viele in kurzer Zeit). Bitte {} erneut versuchen."},
    {Failure::signin_start_refused,
     "Apple hat den Beginn der Anmeldung abgelehnt. Das Passwort wurde dabei nicht geprüft. "
     "Bitte in einigen Minuten erneut versuchen."},
    {Failure::signin_refused_for_now,
     "Apple hat die Anmeldung vorerst abgelehnt ({}). Das ist meist vorübergehend; "
     "bitte später erneut versuchen."},
    {Failure::service_unavailable,
     "Der iCloud-Dienst von Apple ist im Moment nicht erreichbar ({}). Bitte später erneut versuchen."},
    {Failure::no_network,
     "Keine Verbindung zu Apple: {}. Bitte die Internetverbindung prüfen und erneut versuchen."},
    {Failure::tls_failed,
     "Die sichere Verbindung zu Apple ist fehlgeschlagen: {}. "
     "Bitte Datum und Uhrzeit des Computers sowie Proxy- und Firewall-Einstellungen prüfen."},
    {Failure::cancelled, "Die Anfrage an Apple wurde abgebrochen. Bitte erneut versuchen."},
    {Failure::security_key_required,
     "Dieses Apple-Konto verlangt bei der Anmeldung einen Sicherheitsschlüssel. Das wird nicht unterstützt; "
     "bitte ein Apple-Konto ohne Sicherheitsschlüssel verwenden."},
    {Failure::action_on_icloud,
     "Apple verlangt vor der Anmeldung eine Aktion, zum Beispiel neue Nutzungsbedingungen oder ein neues Passwort. "
     "Bitte einmal im Browser auf icloud.com anmelden und es danach erneut versuchen."},
    {Failure::terms_pending,
     "„Wo ist?“ listet keine Geräte: Apple wartet vermutlich darauf, dass du neue Nutzungsbedingungen akzeptierst. "
     "Bitte icloud.com/find einmal im Browser öffnen, dich anmelden, die Bedingungen akzeptieren und es dann "
     "erneut versuchen."},
    {Failure::find_my_disabled,
     "„Wo ist?“ ist für dieses Apple-Konto nicht eingeschaltet. "
     "Bitte „Wo ist?“ auf dem iPhone, iPad oder iPod einschalten und es erneut versuchen."},
    {Failure::unsupported_region,
     "Apple führt diese Apple-ID in der iCloud-Region „{}“, die Corvala nicht unterstützt. "
     "Bitte das Gerät über die iCloud-Website dieser Region im Browser klingeln lassen."},
    {Failure::web_session_incomplete,
     "Apple hat für diese Apple-ID keine vollständige Web-Sitzung freigegeben; ein neuer Bestätigungscode hilft "
     "dabei nicht. Bitte einmal im Browser auf icloud.com anmelden und ausstehende Nutzungsbedingungen akzeptieren. "
     "Ist „Erweiterter Datenschutz für iCloud“ eingeschaltet, bitte auf dem iPhone unter Einstellungen → [Name] → "
     "iCloud „Auf iCloud-Daten im Web zugreifen“ einschalten. Danach erneut versuchen."},
    {Failure::code_not_sent,
     "Apple konnte keinen Bestätigungscode senden ({}). Bitte später erneut anmelden."},
    {Failure::code_delivery_refused,
     "Apple verweigert gerade das Senden eines Bestätigungscodes. Bitte später erneut versuchen."},
    {Failure::sms_not_possible,
     "Apple kann im Moment keine SMS mit dem Bestätigungscode senden ({}). Bitte später erneut anmelden."},
    {Failure::code_locked,
     "Zu viele Bestätigungscodes: Apple hat die Eingabe vorübergehend gesperrt. Bitte später erneut anmelden."},
    {Failure::new_code_needed,
     "Die Anmeldung bei Apple ist abgelaufen und braucht einen neuen Bestätigungscode. Bitte erneut anmelden."},
    {Failure::not_trusted,
     "Apple hat diese Anmeldung nicht als vertrauenswürdig bestätigt. Bitte in einigen Minuten erneut anmelden."},
    {Failure::session_expired, "Die Sitzung bei Apple ist abgelaufen ({}). Bitte erneut versuchen."},
    // The sign-in itself went through: asking for the password or a code again would not help.
    {Failure::find_my_refused,
     "„Wo ist?“ hat diese Anfrage abgelehnt, obwohl Apple die Anmeldung angenommen hat ({}). Häufige Ursache "
     "ist eine langsame oder unstete Verbindung, etwa über mobile Daten oder ein VPN. Bitte später oder über ein "
     "anderes Netzwerk erneut versuchen."},
    {Failure::session_refused,
     "Apple hat die Sitzung dieses Programms abgelehnt (ungültige Sitzung). Vermutlich braucht es eine neuere "
     "Version von Corvala: bitte nach einem Update suchen und es danach erneut versuchen."},
    {Failure::cannot_play,
     "Dieses Gerät kann über „Wo ist?“ keinen Ton abspielen. Bitte in den Einstellungen ein anderes Gerät wählen."},
    {Failure::password_only_unavailable,
     "Klingeln nur mit dem Passwort ist für dieses Apple-Konto im Moment nicht möglich. "
     "Bitte mit Bestätigungscode anmelden."},
    {Failure::unexpected_answer,
     "Unerwartete Antwort von Apple ({}). Bitte später erneut versuchen."},
    {Failure::internal, "Interner Fehler ({}). Bitte erneut versuchen."},
}};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run; its
// texts still contain the unfilled "{}".
std::span<const FailureText> failure_table() { return kTable; }

// Having its own return type lets a handler recognise this case by type instead of by message
// text. The temporary Error lives until the full expression ends, so the what() pointer is still
// valid while the result is constructed.
PasswordOnlyRefused password_only_refused() {
  return PasswordOnlyRefused(failure(Failure::password_only_unavailable).what());
}

// The parameter hides the function's own name inside the body, so the comparison below is between
// two Failure values. The search is linear and the first matching row wins; a second row for the
// same code would never be used here.
Error failure(Failure failure, std::string_view detail) {
  for (const auto& entry : kTable) {
    if (entry.failure != failure) continue;
    std::string text(entry.text);
    // Replaces the first "{}" only, and never scans the inserted detail again. With the detail
    // "Code 7", "({})" becomes "(Code 7)"; an empty detail leaves "()" in the message. A row
    // without a placeholder drops the detail silently.
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, detail);
    return Error(text);
  }
  // Reached only for a code that has no row: the user still gets a readable message, but the
  // detail is lost.
  return Error("Unerwartete Antwort von Apple. Bitte später erneut versuchen.");
}

}  // namespace corvala::web
