#pragma once
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace corvala {

// An option a program adds to the common ones (the sandbox's start-ups).
struct ExtraOption {
  std::string name;  // with its dashes: "--trust-lapsed"
  std::string help;  // one line for --help
};

// What the command line asks for. Started without options, the program opens its window.
struct CommandLine {
  bool ring = false;                  // --ring: ring the saved device without the window
  std::set<std::string> extra;        // the extra options given
  std::optional<int> exit_status;     // set when the program ends here: after --help, or a wrong word
};

// Reads the options. --help writes the usage to out (status 0); an unknown option or any other word
// writes one line saying which, and the usage line, to err (status 2). Nothing else is written.
CommandLine read_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                              const std::vector<ExtraOption>& extra_options = {});

}  // namespace corvala
