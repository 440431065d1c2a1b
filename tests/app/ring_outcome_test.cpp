/*
 * Checks the German text shown after a successful ring, and the wording of the date when trust
 * ends. The first test runs a table of notes against a fixed time and looks for the optional
 * warning and e-mail lines. The second pins the date format while the default locale is changed.
 */
#include "app/ring_outcome.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "dialogs/trust_end_text.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

// Passed in as the current time, so the offsets in the table do not depend on the clock.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
const QString kFixedLine = QStringLiteral("✅ Signalton wird auf «Annas iPad» abgespielt.");

struct Row {
  const char* name;
  RingNotes notes;
  bool trust_warning;
  bool email_line;
};

TEST(RingOutcome, SuccessTextAddsALineOnlyForWhatMattersNow) {
  // The warning covers an end from now up to and including five days ahead: 5 * 24h warns, 6 * 24h
  // does not, and neither does an end already past. A password-only sign-in gets the e-mail line
  // even without a date.
  const Row rows[] = {
      {"nothing known", {}, false, false},
      {"trust ends in a month", {kNow + 30 * 24h, false}, false, false},
      {"trust ends in six days", {kNow + 6 * 24h, false}, false, false},
      {"trust ends in exactly five days", {kNow + 5 * 24h, false}, true, false},
      {"trust ends in an hour", {kNow + 1h, false}, true, false},
      {"trust ended yesterday (a ring that still had its web session)", {kNow - 24h, false}, false, false},
      {"password-only sign-in", {kNow - 24h, true}, false, true},
      {"password-only sign-in, trust date unknown", {std::nullopt, true}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString text = success_text(QStringLiteral("Annas iPad"), row.notes, kNow);
    ASSERT_TRUE(text.startsWith(kFixedLine)) << text.toStdString();
    if (!row.trust_warning && !row.email_line) {
      EXPECT_EQ(text, kFixedLine);
    }
    EXPECT_EQ(text.contains(QStringLiteral("Zum Verlängern jetzt in den Einstellungen neu anmelden")), row.trust_warning);
    if (row.trust_warning) {
      // Dereferencing is fine here because each row that expects the warning has a date.
      EXPECT_TRUE(text.contains(QStringLiteral("Apple fragt ab dem ") + trust_end_date(*row.notes.trust_ends)));
    }
    EXPECT_EQ(text.contains(QStringLiteral("E-Mail")), row.email_line);
    if (row.email_line) {
      EXPECT_TRUE(text.contains(QStringLiteral("von diesem Klingeln")));
      EXPECT_TRUE(text.contains(QStringLiteral("neue Anmeldung mit Code in den Einstellungen")));
    }
  }
  EXPECT_EQ(success_title(), QStringLiteral("Signalton"));
}

// The date is the local calendar day of the trust's end, written the same way whatever the locale.
TEST(RingOutcome, TrustEndSentenceNamesTheLocalDay) {
  // Built in local time, so the expected day is the same in whichever time zone the test runs.
  const QDateTime end(QDate(2027, 1, 17), QTime(10, 30));
  const TrustEnd when{std::chrono::seconds(end.toSecsSinceEpoch())};
  // Holds the current default, which is process-wide and must be put back for later tests.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(trust_end_date(when), QStringLiteral("17.01.2027"));
  EXPECT_EQ(trust_end_sentence(when), QStringLiteral("Bestätigungscode wieder nötig ab dem 17.01.2027."));
  QLocale::setDefault(before);
}

}  // namespace
}  // namespace corvala
