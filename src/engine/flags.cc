/*
 * Parses the command line against one table, kFlags, which also produces the usage text, so a flag
 * added there is both accepted and listed. ParseFlags neither prints nor exits: it returns an
 * outcome that says whether to run or to exit, with which status and text.
 */
#include "engine/flags.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace ostrel::engine {

namespace {

// `field` points to a member of Flags, so the parser can store a value without a branch for each
// name.
struct FlagInfo {
  std::string_view name;
  std::string_view usage;
  std::string Flags::*field;
};

// In name order, as the usage lists them.
constexpr std::array<FlagInfo, 5> kFlags = {{
    {"config", "Comma-separated configuration files; later ones override earlier ones",
     &Flags::config},
    {"data", "Folder for the engine's data, the app's data folder", &Flags::data},
    {"proxy",
     "Unix socket path, or named pipe on Windows, where the app tells which proxy reaches an "
     "address",
     &Flags::proxy},
    {"socket", "Unix socket path, or named pipe on Windows, to serve on", &Flags::socket},
    {"temp", "Folder for files needed only for a while, Ostrel's temporary folder", &Flags::temp},
}};

FlagsOutcome Exit(int status, std::string output) {
  FlagsOutcome out;
  out.action = FlagsOutcome::Action::kExit;
  out.exit_status = status;
  out.output = std::move(output);
  return out;
}

}  // namespace

std::string Usage() {
  std::string out = "Usage of ostrel-engine:\n";
  for (const FlagInfo& f : kFlags) {
    out += "  -";
    out += f.name;
    out += " string\n    \t";
    out += f.usage;
    out += '\n';
  }
  return out;
}

FlagsOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagsOutcome out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    // "---data" leaves the name "-data" and "-=x" leaves "=x"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Exit(2, "bad flag syntax: " + std::string(arg) + "\n" + Usage());
    }
    // Stays unset until a value is found, which keeps "-proxy=" (an empty value) apart from
    // "-proxy" (value in the next argument).
    std::optional<std::string> value;
    // The first '=' splits, so "-config=a=b" gives "config" and "a=b". The value is copied before
    // `name` is shortened, since it is cut from `name`.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return Exit(0, Usage());
    auto it = std::find_if(kFlags.begin(), kFlags.end(),
                           [&](const FlagInfo& f) { return f.name == name; });
    if (it == kFlags.end()) {
      return Exit(2, "flag provided but not defined: -" + std::string(name) + "\n" + Usage());
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Exit(2, "flag needs an argument: -" + std::string(name) + "\n" + Usage());
      }
      // The next argument is taken whatever it looks like: "-data -temp" sets data to "-temp".
      value = args[++i];
    }
    out.flags.*(it->field) = std::move(*value);
  }
  // Tests for empty text, so "-socket=" counts as missing too.
  if (out.flags.socket.empty() || out.flags.data.empty() || out.flags.temp.empty()) {
    return Exit(2, "ostrel-engine: -socket, -data, and -temp are required\n");
  }
  return out;
}

}  // namespace ostrel::engine
