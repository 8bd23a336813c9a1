// The engine's command line, parsed the way the app's platform parses flags: "-name value",
// "-name=value" or with two dashes; parsing stops at the first non-flag argument or "--".
#pragma once

#include <string>
#include <vector>

namespace ostrel::engine {

struct Flags {
  std::string socket;
  std::string data;
  std::string temp;
  std::string config;
  std::string proxy;
};

struct FlagsOutcome {
  enum class Action { kRun, kExit };
  Action action = Action::kRun;
  int exit_status = 0;
  std::string output;  // what to write to standard error before exiting
  Flags flags;
};

// Parses the arguments after the program name. A flag it does not know, or a flag without its
// value, gives the problem and the usage with exit status 2; -h or -help gives the usage with
// status 0; missing -socket, -data or -temp gives the required-flags line with status 2.
FlagsOutcome ParseFlags(const std::vector<std::string>& args);

// The usage text, flags in name order.
std::string Usage();

}  // namespace ostrel::engine
