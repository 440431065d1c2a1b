// What the program makes of its command line, before anything else starts.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"

namespace corvala::testing {
namespace {

// The parsed result together with what the reader wrote to its two streams.
struct Read {
  CommandLine command_line;
  std::string out, err;
};

// Runs the reader on string streams in place of the real output, so a test can compare the
// messages exactly.
Read read(std::vector<const char*> words, const std::vector<ExtraOption>& extra = {}) {
  std::ostringstream out, err;
  Read result;
  // The words have no closing null pointer as a real argv has, so the reader has to stop at the
  // count. With no words at all the count is 0.
  result.command_line = read_command_line(int(words.size()), words.data(), out, err, extra);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The table covers repeated, misspelt and misplaced words, a program path with folders in front,
// and an empty command line, which counts as a plain start.
TEST(CommandLine, Table) {
  struct Case {
    std::vector<const char*> words;
    bool ring;
    std::optional<int> exit_status;
    std::string err;  // exactly, "" for nothing
  };
  // An error message is followed by this line on the error stream, so the failing rows append it.
  const std::string usage = "Aufruf: corvala [--ring]\n";
  const Case cases[] = {
      {{"corvala"}, false, std::nullopt, ""},
      {{"/usr/bin/corvala", "--ring"}, true, std::nullopt, ""},
      {{"C:\\Programme\\Corvala\\corvala.exe", "--ring"}, true, std::nullopt, ""},
      {{"corvala", "--ring", "--ring"}, true, std::nullopt, ""},
      {{"corvala", "--rign"}, false, 2, "corvala: unbekannte Option „--rign“ (--help zeigt die Optionen)\n" + usage},
      {{"corvala", "-platform"}, false, 2,
       "corvala: unbekannte Option „-platform“ (--help zeigt die Optionen)\n" + usage},
      {{"corvala", "--ring", "iPhone"}, false, 2,
       "corvala: unerwartetes Argument „iPhone“ (--help zeigt die Optionen)\n" + usage},
      {{"corvala", "--trust-lapsed"}, false, 2,
       "corvala: unbekannte Option „--trust-lapsed“ (--help zeigt die Optionen)\n" + usage},
      {{"corvala", "--ring", "--help"}, true, 0, ""},
      {{"corvala", "-h"}, false, 0, ""},
      {{}, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const char* word : c.words) line += std::string(word) + ' ';
    SCOPED_TRACE(line);
    const auto result = read(c.words);
    EXPECT_EQ(result.command_line.exit_status, c.exit_status);
    // With an exit status the program ends at once and ring has no use, so its value in those rows
    // is not compared.
    if (!c.exit_status) {
      EXPECT_EQ(result.command_line.ring, c.ring);
    }
    EXPECT_EQ(result.err, c.err);
    // An absent status does not equal 0, so a plain start must print nothing, just as a failed one
    // with status 2.
    EXPECT_EQ(!result.out.empty(), c.exit_status == 0);  // only --help writes to standard output
  }
}

TEST(CommandLine, HelpListsEveryOptionAndTheExitStatuses) {
  const auto help = read({"corvala", "--help"}).out;
  // Searching backwards from position 0 can match at the very start alone, so this asks that the
  // help begins with the usage line.
  EXPECT_EQ(help.rfind("Aufruf: corvala [--ring]\n", 0), 0u) << help;
  for (const char* expected : {"  --ring", "  -h, --help", "0 Signalton abgespielt", "1 fehlgeschlagen",
                               "2 noch nicht eingerichtet"})
    EXPECT_NE(help.find(expected), std::string::npos) << expected << " missing in:\n" << help;
}

// The caller's extra options are accepted beside the built-in ones. Without them, as in the table
// above, --trust-lapsed is an unknown option.
TEST(CommandLine, ExtraOptionsOfAnotherProgram) {
  const std::vector<ExtraOption> extra = {{"--trust-lapsed", "Vertrauen abgelaufen"}, {"--needs-code", "Code nötig"}};
  const auto both = read({"corvala-sandbox", "--needs-code", "--ring"}, extra);
  // An optional holding 0 would count as true here, so this asks for no exit status at all.
  EXPECT_FALSE(both.command_line.exit_status);
  EXPECT_TRUE(both.command_line.ring);
  // Holds the extra options that were given, with their dashes; --ring is reported through its own
  // field.
  EXPECT_EQ(both.command_line.extra, (std::set<std::string>{"--needs-code"}));

  // The usage line lists the extra options in the order they were passed, ahead of --ring.
  const auto help = read({"corvala-sandbox", "--help"}, extra).out;
  EXPECT_EQ(help.rfind("Aufruf: corvala-sandbox [--trust-lapsed] [--needs-code] [--ring]\n", 0), 0u) << help;
  EXPECT_NE(help.find("  --needs-code    Code nötig\n"), std::string::npos) << help;

  // A shortened option is not completed: --needs-cod is refused although it can only be the start
  // of --needs-code.
  const auto wrong = read({"corvala-sandbox", "--needs-cod"}, extra);
  EXPECT_EQ(wrong.command_line.exit_status, 2);
  EXPECT_EQ(wrong.err, "corvala-sandbox: unbekannte Option „--needs-cod“ (--help zeigt die Optionen)\n"
                       "Aufruf: corvala-sandbox [--trust-lapsed] [--needs-code] [--ring]\n");
}

}  // namespace
}  // namespace corvala::testing
