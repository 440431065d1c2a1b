/*
 * Checks the German texts that failure() builds from a failure kind and a detail. A table gives,
 * for each kind, a detail and two fragments that the finished message must contain: the cause and
 * the next step. The first test builds the message for each row, searches it for these, and then
 * compares the kinds it has seen with failure_table(), so that table and rows cannot drift apart.
 * The second test looks at a single kind and checks for words its message must not contain.
 */
#include "icloud/web/failure.h"

#include <gtest/gtest.h>

#include <set>

namespace corvala::web {
namespace {

// Every message names the cause and what to do next; details appear where the text has room.
struct Row {
  Failure failure;
  // Goes into the message and must be found there word for word. An empty string is for rows that
  // have no detail to check.
  const char* detail;
  // This and next_step are fragments, not whole sentences. The search is case-sensitive, so a
  // change to the wording in the table may need the same change here.
  const char* cause;
  const char* next_step;
};

// Needs a row for each entry of failure_table(). For example, rate_limited is built with "in etwa
// 2 Minuten", and the message must then contain that text as well as "begrenzt im Moment die
// Anfragen" and "erneut versuchen".
const Row kRows[] = {
    {Failure::wrong_credentials, "Apple-Code -20101, HTTP 401", "Apple-ID oder Passwort ist falsch", "in den Einstellungen prüfen"},
    {Failure::account_locked, "", "aus Sicherheitsgründen gesperrt", "auf iforgot.apple.com entsperren"},
    {Failure::signin_throttled, "", "keine Anmeldungen", "in einigen Minuten erneut"},
    {Failure::rate_limited, "in etwa 2 Minuten", "begrenzt im Moment die Anfragen", "erneut versuchen"},
    {Failure::signin_start_refused, "", "Beginn der Anmeldung abgelehnt", "in einigen Minuten erneut"},
    {Failure::signin_refused_for_now, "Apple-Code -20209, HTTP 403", "vorerst abgelehnt", "später erneut"},
    {Failure::service_unavailable, "HTTP 503", "nicht erreichbar", "später erneut"},
    {Failure::no_network, "Could not resolve host: idmsa.apple.com", "Keine Verbindung", "Internetverbindung prüfen"},
    {Failure::tls_failed, "SSL certificate problem: unable to get local issuer certificate", "sichere Verbindung",
     "Datum und Uhrzeit"},
    {Failure::cancelled, "", "abgebrochen", "erneut versuchen"},
    {Failure::security_key_required, "", "Sicherheitsschlüssel", "ohne Sicherheitsschlüssel verwenden"},
    {Failure::action_on_icloud, "", "Nutzungsbedingungen", "auf icloud.com anmelden"},
    {Failure::find_my_disabled, "", "„Wo ist?“ ist für dieses Apple-Konto nicht eingeschaltet", "einschalten"},
    {Failure::unsupported_region, "iCloud.example", "nicht unterstützt", "Website dieser Region"},
    {Failure::web_session_incomplete, "", "keine vollständige Web-Sitzung", "„Auf iCloud-Daten im Web zugreifen“ einschalten"},
    {Failure::code_delivery_refused, "", "verweigert gerade das Senden eines Bestätigungscodes", "später erneut"},
    {Failure::session_refused, "", "Sitzung dieses Programms abgelehnt", "nach einem Update suchen"},
    {Failure::code_not_sent, "HTTP 412", "keinen Bestätigungscode senden", "später erneut"},
    {Failure::sms_not_possible, "Apple-Code -28248, HTTP 412", "keine SMS", "später erneut"},
    {Failure::terms_pending, "", "listet keine Geräte", "icloud.com/find einmal im Browser öffnen"},
    {Failure::password_only_unavailable, "", "nur mit dem Passwort", "mit Bestätigungscode anmelden"},
    {Failure::code_locked, "", "vorübergehend gesperrt", "später erneut"},
    {Failure::new_code_needed, "", "neuen Bestätigungscode", "erneut anmelden"},
    {Failure::not_trusted, "", "nicht als vertrauenswürdig", "erneut anmelden"},
    {Failure::session_expired, "HTTP 421", "Sitzung", "erneut versuchen"},
    {Failure::find_my_refused, "HTTP 450", "mobile Daten oder ein VPN", "über ein anderes Netzwerk erneut versuchen"},
    {Failure::cannot_play, "", "keinen Ton", "anderes Gerät"},
    {Failure::unexpected_answer, "HTTP 500", "Unerwartete Antwort", "später erneut"},
    {Failure::internal, "OpenSSL", "Interner Fehler", "erneut versuchen"},
};

TEST(FailureMessages, NameCauseNextStepAndDetail) {
  std::set<Failure> tested;
  for (const Row& row : kRows) {
    // The text is copied into a string because the object that failure() returns is gone at the
    // end of this statement.
    const std::string message = failure(row.failure, row.detail).what();
    SCOPED_TRACE(message);
    EXPECT_NE(message.find(row.cause), std::string::npos);
    EXPECT_NE(message.find(row.next_step), std::string::npos);
    // An empty detail is found at position 0 in any string, so rows without one pass here.
    EXPECT_NE(message.find(row.detail), std::string::npos);
    // A "{}" still in the text would be a placeholder that the detail did not replace.
    EXPECT_EQ(message.find("{}"), std::string::npos);
    tested.insert(row.failure);
  }
  // A failure added to the table without a row here shows up.
  for (const auto& entry : failure_table()) EXPECT_TRUE(tested.count(entry.failure)) << entry.text;
  // The loop above finds table entries without a row. Equal sizes also rule out the reverse, a row
  // whose failure is not in the table, and a failure listed twice in the table. Two rows for one
  // failure count once, as tested is a set.
  EXPECT_EQ(tested.size(), failure_table().size());
}

// Find My refusing again after a sign-in Apple took is a matter of the link, not of the account:
// the text must not send the user after a password or a code.
TEST(FailureMessages, RepeatedFindMyRefusalAsksForNoPasswordOrCode) {
  // The detail is part of the searched text, so it must not contain any of the words below either.
  const std::string message = failure(Failure::find_my_refused, "HTTP 450").what();
  for (const char* word : {"Passwort", "Code", "anmelden", "Anmeldung erneut"})
    EXPECT_EQ(message.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace corvala::web
