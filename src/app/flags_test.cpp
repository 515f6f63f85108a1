/*
 * Rows of argument lists go through hasFlag, consoleOnlyRequested and ParseFlags, and the results
 * are compared with the expected values held beside them. ParseFlags is checked on both of its
 * outputs, the returned result and the diagnostics text: success must leave the text empty, and
 * failure must fill it exactly.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/startup.hpp"

namespace corvane::app {
namespace {

using Args = std::vector<std::string>;

// The row with "" passes one empty argument, the row with {} none at all. In the "-x=--console"
// row the flag's name sits inside another flag's value and is no mention, because the key there is
// "x".
TEST(HasFlagTest, RawTest) {
  const struct {
    Args args;
    bool want;
  } cases[] = {
      {{"--console"}, true},
      {{"-console"}, true},
      {{"---console"}, true},
      {{"run", "--console"}, true},  // the raw test goes on past positional arguments
      {{"--", "--console"}, false},
      {{"console"}, false},
      {{"-Console"}, false},
      {{"-consoles"}, false},
      {{""}, false},
      {{}, false},
      {{"-console=0"}, false},
      {{"-console=false"}, false},
      {{"-console=F"}, false},
      {{"-console=no"}, false},
      {{"-console=n"}, false},
      {{"-console= No\t"}, false},
      {{"-console=FALSE"}, false},
      {{"-console=1"}, true},
      {{"-console=yes"}, true},
      {{"-console=off"}, true},
      {{"-console="}, true},
      {{"-console=nope"}, true},
      {{"-console=0", "-console"}, false},  // the first mention decides
      {{"-x=--console", "-headless"}, false},
  };
  for (const auto& tc : cases) {
    std::string shown;
    // Brackets keep empty arguments visible in a failure message: one empty argument prints as
    // "[]", no arguments as nothing.
    for (const auto& a : tc.args) shown += "[" + a + "]";
    EXPECT_EQ(hasFlag(tc.args, "console"), tc.want) << shown;
  }
}

// The rows agree with hasFlag's rules rather than the parser's: "-h=0" gives false here, though
// ParseFlags answers it with ErrHelp, and "-version" counts after "pos", where the parser would
// already have stopped.
TEST(HasFlagTest, ConsoleOnlyRequested) {
  const struct {
    Args args;
    bool want;
  } cases[] = {
      {{"-console"}, true},  {{"-version"}, true},         {{"--help"}, true},
      {{"-h"}, true},        {{"pos", "-version"}, true},  {{"-headless"}, false},
      {{"-h=0"}, false},     {{"--", "-version"}, false},  {{}, false},
  };
  for (const auto& tc : cases) {
    std::string shown;
    for (const auto& a : tc.args) shown += "[" + a + "]";
    EXPECT_EQ(consoleOnlyRequested(tc.args), tc.want) << shown;
  }
}

TEST(ParseFlagsTest, Accepted) {
  const struct {
    Args args;
    // Members a row leaves out stay false; designated initializers must follow the order in which
    // Flags declares its members.
    Flags want;
  } cases[] = {
      {{}, {}},
      {{"-install", "--headless"}, {.install = true, .headless = true}},
      {{"-install=true", "-install=false"}, {}},
      {{"-run=T", "--no-elevate=1", "-system=True"},
       {.run = true, .system = true, .noElevate = true}},
      {{"-uninstall", "-console=0"}, {.uninstall = true}},
      {{"pos", "-version"}, {}},       // parsing stops at the first positional argument
      {{"-", "-version"}, {}},         // so does a lone dash
      {{"--", "-version"}, {}},        // and "--" ends the flags
      {{"-run", "--", "-bogus"}, {.run = true}},
      {{"-version", "maybe"}, {.version = true}},  // a value only ever follows "="
  };
  for (const auto& tc : cases) {
    std::string diagnostics;
    auto got = ParseFlags(tc.args, diagnostics);
    std::string shown;
    for (const auto& a : tc.args) shown += "[" + a + "]";
    // This check is fatal because got is dereferenced below and holds no value on failure; the
    // error in the message is read only when the check fails.
    ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message();
    EXPECT_EQ(diagnostics, "") << shown;
    EXPECT_EQ(got->install, tc.want.install) << shown;
    EXPECT_EQ(got->run, tc.want.run) << shown;
    EXPECT_EQ(got->uninstall, tc.want.uninstall) << shown;
    EXPECT_EQ(got->system, tc.want.system) << shown;
    EXPECT_EQ(got->headless, tc.want.headless) << shown;
    EXPECT_EQ(got->noElevate, tc.want.noElevate) << shown;
    EXPECT_EQ(got->version, tc.want.version) << shown;
  }
}

// Unknown-flag and bad-value lines name the flag with one dash however it was typed, so
// "--bogus=1" reports "-bogus", while a syntax error repeats the whole argument. Quotes and line
// breaks in a bad value come out escaped, which keeps the message on one line.
TEST(ParseFlagsTest, Errors) {
  const struct {
    Args args;
    std::string line;
  } cases[] = {
      {{"--install=maybe"}, "invalid boolean value \"maybe\" for -install: parse error"},
      {{"-install="}, "invalid boolean value \"\" for -install: parse error"},
      {{"-run=yes"}, "invalid boolean value \"yes\" for -run: parse error"},
      {{"-version=a\"b\n"}, "invalid boolean value \"a\\\"b\\n\" for -version: parse error"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Install"}, "flag provided but not defined: -Install"},
      {{"-run", "-x", "-version"}, "flag provided but not defined: -x"},
      {{"---install"}, "bad flag syntax: ---install"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& tc : cases) {
    std::string diagnostics;
    auto got = ParseFlags(tc.args, diagnostics);
    ASSERT_FALSE(got.has_value()) << tc.line;
    EXPECT_EQ(got.error().message(), tc.line);
    // Help is also returned as an error, so an ordinary failure must stay distinguishable from it.
    EXPECT_FALSE(got.error().Is(ErrHelp)) << tc.line;
    EXPECT_EQ(diagnostics, tc.line + "\n" + Usage());
  }
}

TEST(ParseFlagsTest, HelpPrintsUsageOnly) {
  // In the last list "-install" has already been accepted when "-help" is reached; the help
  // request still replaces the result.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-h=0"}, Args{"-install", "-help"}}) {
    std::string diagnostics;
    auto got = ParseFlags(args, diagnostics);
    ASSERT_FALSE(got.has_value()) << args.back();
    EXPECT_TRUE(got.error().Is(ErrHelp)) << args.back();
    EXPECT_EQ(diagnostics, Usage()) << args.back();
  }
}

TEST(ParseFlagsTest, UsageText) {
  // The tests above compare against Usage() itself and would still pass if its wording or order
  // changed; this literal catches such a change.
  EXPECT_EQ(Usage(),
            "Usage of kest-corvane:\n"
            "  -console\n"
            "    \tShow a console with the live log instead of writing only the log file\n"
            "  -headless\n"
            "    \tNo window, no dialogs (service mode)\n"
            "  -install\n"
            "    \tInstall to this machine, then run\n"
            "  -no-elevate\n"
            "    \tSkip UAC elevation\n"
            "  -run\n"
            "    \tRun portable (no install)\n"
            "  -system\n"
            "    \tMachine-wide install (needs admin)\n"
            "  -uninstall\n"
            "    \tRemove an installed copy\n"
            "  -version\n"
            "    \tPrint version and exit\n");
}

}  // namespace
}  // namespace corvane::app
