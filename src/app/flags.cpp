/*
 * Turns command-line arguments into a Flags value and builds the usage text, both from one table,
 * so a flag's name, its help and the member it sets stay together. ParseFlags looks each name up
 * there, converts an optional value and writes through the row's member pointer; its bad-argument
 * exits go through failf, which puts the same line in the diagnostics and in the returned error.
 * hasFlag uses neither the table nor parseBool, so the two can answer differently for the same
 * arguments.
 */
#include "app/flags.hpp"

#include <algorithm>
#include <array>

#include "base/strings.hpp"

namespace corvane::app {

namespace {

constexpr std::string_view kFlagSetName = "kest-corvane";

struct FlagDef {
  std::string_view name;
  std::string_view help;
  bool Flags::*field;
};

// Kept in alphabetical order: the usage text lists them so.
constexpr std::array<FlagDef, 8> kFlags = {{
    {"console", "Show a console with the live log instead of writing only the log file",
     &Flags::console},
    {"headless", "No window, no dialogs (service mode)", &Flags::headless},
    {"install", "Install to this machine, then run", &Flags::install},
    {"no-elevate", "Skip UAC elevation", &Flags::noElevate},
    {"run", "Run portable (no install)", &Flags::run},
    {"system", "Machine-wide install (needs admin)", &Flags::system},
    {"uninstall", "Remove an installed copy", &Flags::uninstall},
    {"version", "Print version and exit", &Flags::version},
}};

// The match is exact and case-sensitive. The pointer refers into the static table, so it stays
// valid after the call; null means an unknown name.
const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The boolean spellings the parser accepts; anything else is "parse error".
bool parseBool(std::string_view v, bool* out) {
  // Whole spellings are listed instead of folding case, so "tRUE" is rejected; a rejected value
  // leaves *out untouched.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

std::unexpected<Error> failf(std::string line, std::string& diagnostics) {
  // The append has to come before the move below, which may leave line empty.
  diagnostics += line;
  diagnostics += '\n';
  diagnostics += Usage();
  return Fail(Error(std::move(line)));
}

}  // namespace

const Error ErrHelp = Error::Fixed("flag: help requested");

std::string Usage() {
  std::string out = "Usage of ";
  out += kFlagSetName;
  out += ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    out += "\n    \t";
    out += f.help;
    out += '\n';
  }
  return out;
}

Result<Flags> ParseFlags(const std::vector<std::string>& args, std::string& diagnostics) {
  Flags flags;
  for (const std::string& s : args) {
    // The size test covers "" and "-", and also makes s[1] below valid.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf("bad flag syntax: " + s, diagnostics);
    }
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits: "-run=a=b" gives the name "run" and the value "a=b", which
    // parseBool then rejects.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      // Help is not in the table, and its value is never looked at, so "-h=0" still asks for help.
      if (name == "help" || name == "h") {
        diagnostics += Usage();
        return Fail(ErrHelp);
      }
      return failf("flag provided but not defined: -" + std::string(name), diagnostics);
    }
    bool b = true;
    if (has_value && !parseBool(value, &b)) {
      return failf("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                       ": parse error",
                   diagnostics);
    }
    // A repeated flag overwrites the earlier value, so the last mention wins, while in hasFlag the
    // first one decides.
    flags.*(def->field) = b;
  }
  return flags;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg.empty() || arg[0] != '-') continue;
    std::string_view rest = arg;
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    std::string_view key = rest;
    std::string_view value;
    const std::size_t eq = rest.find('=');
    if (eq != std::string_view::npos) {
      key = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    if (key != name) continue;
    if (eq == std::string_view::npos) return true;
    // " No\t" becomes "no" and counts as false; an empty value or "off" matches no denial below
    // and counts as true.
    const std::string v = ToLowerASCII(TrimSpace(value));
    if (v.size() == 1 && (v == "0" || v == "f" || v == "n")) return false;
    return !(v == "no" || v == "false");
  }
  return false;
}

}  // namespace corvane::app
