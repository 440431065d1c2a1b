/*
 * Turns the program's arguments into a CommandLine, reading from left to right, and answers help
 * requests and unknown words on the given streams. It ends nothing itself: a caller must look at
 * exit_status first and go on only when it is empty. The extra options feed the usage line, the
 * help and the matching alike, so adding one to the list is enough.
 */
#include "app/command_line.h"

#include <algorithm>
#include <string_view>

namespace corvala {
namespace {

// Two columns: the option, then what it does.
void write_option(std::ostream& out, std::string_view name, std::string_view help) {
  // Pads the name to 16 characters: "--ring" has 6 and gets 10 spaces. An empty name gives 16
  // spaces, which continues the help of the line above; a name of 16 or more gets a single space.
  out << "  " << name << std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') << help << '\n';
}

void write_usage_line(std::ostream& out, std::string_view program, const std::vector<ExtraOption>& extra_options) {
  out << "Aufruf: " << program;
  for (const auto& option : extra_options) out << " [" << option.name << ']';
  out << " [--ring]\n";
}

void write_help(std::ostream& out, std::string_view program, const std::vector<ExtraOption>& extra_options) {
  write_usage_line(out, program, extra_options);
  out << "Lässt das in den Einstellungen gewählte iPhone, iPad oder iPod über iCloud seinen Signalton\n"
         "abspielen. Ohne Option öffnet sich das Fenster von Corvala.\n\n";
  write_option(out, "--ring", "spielt den Signalton ohne Fenster ab und meldet ihn als Mitteilung;");
  write_option(out, "", "nur Bestätigungscode und Fehler erscheinen als Fenster");
  for (const auto& option : extra_options) write_option(out, option.name, option.help);
  write_option(out, "-h, --help", "zeigt diese Hilfe");
  // These numbers are the values of App::RequestEnd and have to change together with them.
  out << "\nRückgabewert von --ring: 0 Signalton abgespielt, 1 fehlgeschlagen, 2 noch nicht eingerichtet.\n";
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                              const std::vector<ExtraOption>& extra_options) {
  // Falls back to a fixed name when argv[0] is absent, null or empty.
  std::string_view program = argc > 0 && argv[0] && *argv[0] ? argv[0] : "corvala";
  // The name as typed, without its folder (either kind of slash: Windows hands over its own paths).
  if (const auto slash = program.find_last_of("/\\"); slash != std::string_view::npos) program.remove_prefix(slash + 1);

  CommandLine command_line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--ring") {
      command_line.ring = true;
    } else if (word == "--help" || word == "-h") {
      write_help(out, program, extra_options);
      command_line.exit_status = 0;
      // Words already read keep their effect: "--ring --help" returns ring set along with status
      // 0.
      return command_line;
    } else if (const auto extra = std::find_if(extra_options.begin(), extra_options.end(),
                                               [&](const ExtraOption& option) { return option.name == word; });
               extra != extra_options.end()) {
      // A set, so an option given twice counts once.
      command_line.extra.insert(extra->name);
    } else {
      // "--rnig" is reported as an unknown option, "ring" as an unexpected argument.
      err << program << ": " << (word.starts_with('-') ? "unbekannte Option" : "unerwartetes Argument") << " „"
          << word << "“ (--help zeigt die Optionen)\n";
      write_usage_line(err, program, extra_options);
      command_line.exit_status = 2;
      return command_line;
    }
  }
  return command_line;
}

}  // namespace corvala
