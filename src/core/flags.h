#pragma once
// Command-line flags in the usual single/double-dash form, string values only.
#include <map>
#include <string>
#include <vector>

namespace bf::core {

struct FlagSpec {
  std::string name, defaultValue, usage;
  // May be given several times; every value is kept in FlagResult::lists.
  bool repeated = false;
  // A switch: "-name" alone means "true", "-name=false" turns it off; it never takes
  // the next argument. Its value is "true" or "false".
  bool boolean = false;
};

struct FlagResult {
  std::map<std::string, std::string> values;  // every defined flag, defaults filled in
  std::map<std::string, std::vector<std::string>> lists;  // repeated flags, in order
  int exitCode = -1;                          // -1: continue; else exit with this status
  std::string output;                         // text for standard error (usage, errors)
};

// Parses args (without argv[0]). Accepts -name value, --name value, -name=value and
// --name=value; stops at the first non-flag argument or after "--" (positional
// arguments are ignored). -h/-help/--help give the usage and exit code 0; an undefined
// flag, a missing value or bad syntax give the error, the usage and exit code 2.
FlagResult parseFlags(const std::string& program, const std::vector<FlagSpec>& specs,
                      const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per flag, sorted by name.
std::string flagUsage(const std::string& program, const std::vector<FlagSpec>& specs);

}  // namespace bf::core
