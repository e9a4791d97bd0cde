/*
 * Checks the command-line parser and its usage text against tables of arguments and expected
 * results. parseFlags starts from the defaults in the specs and reports through exitCode: -1 means
 * the program goes on, 0 means help was asked for, and 2 means a bad command line. In the last two
 * cases output holds the text to print, which ends with what flagUsage builds. Repeatable flags
 * collect in lists, the others in values.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace bf::core {
namespace {

const std::vector<FlagSpec> kSpecs = {
    {"kubeconfig", "/home/u/.kube/config", "path to kubeconfig"},
    {"addr", "127.0.0.1:8088", "listen address"},
};

// Sorted by flag name, so addr comes first although kSpecs lists kubeconfig first.
const char kUsage[] =
    "Usage of brackenfold:\n"
    "  -addr string\n"
    "    \tlisten address (default \"127.0.0.1:8088\")\n"
    "  -kubeconfig string\n"
    "    \tpath to kubeconfig (default \"/home/u/.kube/config\")\n";

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string kubeconfig, addr;
  };
  const Case cases[] = {
      {{}, "/home/u/.kube/config", "127.0.0.1:8088"},
      {{"-addr", ":9000"}, "/home/u/.kube/config", ":9000"},
      {{"--addr", ":9000"}, "/home/u/.kube/config", ":9000"},
      {{"-addr=:9000"}, "/home/u/.kube/config", ":9000"},
      {{"--addr=:9000"}, "/home/u/.kube/config", ":9000"},
      {{"-kubeconfig="}, "", "127.0.0.1:8088"},  // explicitly empty
      {{"-kubeconfig", "a=b"}, "a=b", "127.0.0.1:8088"},
      {{"-kubeconfig=a=b"}, "a=b", "127.0.0.1:8088"},  // only the first "=" splits
      {{"-addr", "-kubeconfig"}, "/home/u/.kube/config", "-kubeconfig"},   // value taken as is
      {{"-addr", "1", "-addr", "2"}, "/home/u/.kube/config", "2"},         // last wins
      {{"pos", "-addr", ":1"}, "/home/u/.kube/config", "127.0.0.1:8088"},  // stops at positional
      {{"-addr", ":1", "--", "-addr", ":2"}, "/home/u/.kube/config", ":1"},
      {{"-addr", ":1", "-", "-addr", ":2"}, "/home/u/.kube/config", ":1"},  // "-" is positional
  };
  for (const auto& c : cases) {
    // Not const, because the lookups below use operator[].
    auto r = parseFlags("brackenfold", kSpecs, c.args);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.values["kubeconfig"], c.kubeconfig);
    EXPECT_EQ(r.values["addr"], c.addr);
  }
}

TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  };
  // Parsing ends at the first help flag or error, so -bogus after -h is never reported. An unknown
  // flag is shown with one dash and without its value (--nope=1 gives -nope), while a syntax error
  // repeats the argument as typed.
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-addr", ":1", "-h", "-bogus"}, 0, kUsage},
      {{"-x"}, 2, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"--nope=1"}, 2, std::string("flag provided but not defined: -nope\n") + kUsage},
      {{"-kubeconfig"}, 2, std::string("flag needs an argument: -kubeconfig\n") + kUsage},
      {{"---addr"}, 2, std::string("bad flag syntax: ---addr\n") + kUsage},
      {{"-=x"}, 2, std::string("bad flag syntax: -=x\n") + kUsage},
  };
  for (const auto& c : cases) {
    auto r = parseFlags("brackenfold", kSpecs, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(r.output, c.output) << c.args[0];
  }
}

TEST(Flags, UsageOmitsEmptyDefaultsAndQuotesOthers) {
  // A word in backquotes replaces "string" as the value's placeholder and loses its quotes in the
  // help text, so `file` gives "-out file". A line break in the help continues at the same indent,
  // and quotes and tabs in a default are printed as escapes.
  const std::vector<FlagSpec> specs = {
      {"zeta", "", "no default shown"},
      {"v", "", "one letter"},
      {"out", "a \"b\"\t", "write to `file`\nsecond line"},
  };
  EXPECT_EQ(flagUsage("/usr/bin/prog", specs),
            "Usage of /usr/bin/prog:\n"
            "  -out file\n"
            "    \twrite to file\n"
            "    \tsecond line (default \"a \\\"b\\\"\\t\")\n"
            "  -v string\n"
            "    \tone letter\n"
            "  -zeta string\n"
            "    \tno default shown\n");
}

}  // namespace
}  // namespace bf::core

namespace bf::core {
namespace {

TEST(Flags, RepeatedFlagKeepsEveryValue) {
  // The fourth field makes a flag repeatable. Its values keep their command-line order, whichever
  // spelling was used, and without the flag the list is empty rather than holding one "" from the
  // default.
  const std::vector<FlagSpec> specs = {
      {"addr", "127.0.0.1:8088", "listen address"},
      {"allow-host", "", "also serve `name`", true},
  };
  auto r = parseFlags("brackenfold",
                      specs, {"-allow-host", "a.example", "--allow-host=b.example", "-addr", ":1"});
  ASSERT_EQ(r.exitCode, -1) << r.output;
  EXPECT_EQ(r.lists["allow-host"], (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(r.values["addr"], ":1");
  EXPECT_TRUE(parseFlags("brackenfold", specs, {}).lists["allow-host"].empty());
  EXPECT_NE(flagUsage("brackenfold", specs).find("  -allow-host name\n"), std::string::npos);
}

TEST(Flags, SwitchesTakeNoValue) {
  // The fifth field marks a switch. It takes a value only after "=", so in "-watch pos" the word
  // pos is a positional argument and ends parsing.
  const std::vector<FlagSpec> specs = {{"watch", "false", "keep a live cache", false, true},
                                       {"addr", "x", "listen address"}};
  struct Case {
    std::vector<std::string> args;
    std::string watch, addr;
  };
  // Accepted spellings are normalised: 0 is stored as "false" and T as "true".
  const Case cases[] = {
      {{}, "false", "x"},
      {{"-watch"}, "true", "x"},
      {{"--watch", "-addr", "y"}, "true", "y"},  // the next flag is not its value
      {{"-watch", "pos"}, "true", "x"},
      {{"-watch=true"}, "true", "x"},
      {{"-watch=false"}, "false", "x"},
      {{"-watch=0"}, "false", "x"},
      {{"-watch=T"}, "true", "x"},
  };
  for (const auto& c : cases) {
    auto r = parseFlags("brackenfold", specs, c.args);
    EXPECT_EQ(r.exitCode, -1) << r.output;
    EXPECT_EQ(r.values["watch"], c.watch);
    EXPECT_EQ(r.values["addr"], c.addr);
  }
  auto bad = parseFlags("brackenfold", specs, {"-watch=yes"});
  EXPECT_EQ(bad.exitCode, 2);
  // Only the first line is compared, since the usage text follows the error.
  EXPECT_EQ(bad.output.substr(0, bad.output.find('\n')),
            "invalid boolean value \"yes\" for -watch: parse error");
  // A switch shows no placeholder after its name, and its "false" default is left out.
  EXPECT_NE(flagUsage("brackenfold", specs).find("  -watch\n    \tkeep a live cache\n"),
            std::string::npos)
      << flagUsage("brackenfold", specs);
}

}  // namespace
}  // namespace bf::core
