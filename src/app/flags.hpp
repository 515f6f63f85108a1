// The agent's command line.
//
// `ParseFlags` reads the flag set "kest-corvane" by the rules users of such tools expect:
// arguments are read left to right; parsing stops before the first argument that does not
// begin with "-" or is a lone "-", and after "--"; a flag has one or two leading dashes; a
// boolean flag is set by its bare name or takes a value only as name=value. `hasFlag` is a
// separate raw test that start-up makes before any parsing.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::app {

// The flag values; every flag is a boolean that defaults to false.
struct Flags {
  bool install = false;
  bool run = false;
  bool uninstall = false;
  bool system = false;
  bool headless = false;
  bool noElevate = false;
  bool version = false;
  bool console = false;  // accepted by the parser; start-up decides by `hasFlag` instead
};

// Returned by `ParseFlags` for "-h" and "-help": the usage was asked for.
extern const Error ErrHelp;

// Parses `args` (without the program name). On failure `diagnostics` receives exactly what the
// parser shows on standard error: the error line ("flag provided but not defined: -x",
// "invalid boolean value \"maybe\" for -install: parse error", "bad flag syntax: ---x") and the
// usage text, or for "-h"/"-help" the usage text alone (the error is then `ErrHelp`). The error's
// message is the error line without its line end.
Result<Flags> ParseFlags(const std::vector<std::string>& args, std::string& diagnostics);

// "Usage of kest-corvane:" and each flag in alphabetical order as "  -name\n    \thelp\n".
std::string Usage();

// The raw test: true when `name` appears as a flag among `args` before any "--", also after
// positional arguments; "name=value" counts unless the value, trimmed and lower-cased, is
// "0", "f", "n", "no" or "false".
bool hasFlag(const std::vector<std::string>& args, std::string_view name);

}  // namespace corvane::app
