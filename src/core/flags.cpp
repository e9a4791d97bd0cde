/*
 * Turns an argument list into a map of flag values, and a table of flag descriptions into help
 * text. parseFlags seeds the result with the defaults, then walks the arguments left to right,
 * overwriting values until a positional argument, "--", help or an error ends the walk. Help and
 * errors both go through flagUsage, and their text and exit code come back in the result, so
 * printing and exiting are left to the caller.
 */
#include "core/flags.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace bf::core {

namespace {

// A back-quoted word in the usage text names the value ("path to `file`" shows
// "-kubeconfig file"); otherwise string flags show "string".
void unquoteUsage(const std::string& usage, std::string* name, std::string* text) {
  size_t a = usage.find('`');
  if (a != std::string::npos) {
    // A lone back quote names nothing: the text then stays as it is and the value shows as
    // "string".
    size_t b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      *name = usage.substr(a + 1, b - a - 1);
      *text = usage.substr(0, a) + *name + usage.substr(b + 1);
      return;
    }
  }
  *name = "string";
  *text = usage;
}

// `from` must not be empty, or the search would hit the same place without end. It resumes after
// the hit in `s`, not in the output, so a replacement that contains `from` itself is not expanded
// again.
std::string replaceAll(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

std::string flagUsage(const std::string& program, const std::vector<FlagSpec>& specs) {
  std::vector<const FlagSpec*> sorted;
  for (const auto& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const FlagSpec* f : sorted) {
    std::string line = "  -" + f->name;
    std::string name, text;
    unquoteUsage(f->usage, &name, &text);
    if (f->boolean) name.clear();
    if (!name.empty()) line += " " + name;
    // A one-letter flag without a value name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(text, "\n", "\n    \t");
    if (!f->defaultValue.empty() && !(f->boolean && f->defaultValue == "false")) line += " (default " + quoteGo(f->defaultValue) + ")";
    out += line + "\n";
  }
  return out;
}

FlagResult parseFlags(const std::string& program, const std::vector<FlagSpec>& specs,
                      const std::vector<std::string>& args) {
  FlagResult res;
  for (const auto& s : specs) res.values[s.name] = s.defaultValue;
  auto fail = [&](const std::string& msg) {
    res.output = msg + "\n" + flagUsage(program, specs);
    res.exitCode = 2;
    return res;
  };
  auto defined = [&](const std::string& name) {
    return std::any_of(specs.begin(), specs.end(),
                       [&](const FlagSpec& s) { return s.name == name; });
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first positional argument ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: "-sel=a=b" gives the name "sel" and the value "a=b". Position 0
    // was ruled out above.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    // Help is considered only for undefined names, so a program may define its own "h" or "help".
    if (!defined(name)) {
      if (name == "help" || name == "h") {
        res.output = flagUsage(program, specs);
        res.exitCode = 0;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    auto spec = std::find_if(specs.begin(), specs.end(),
                             [&](const FlagSpec& f) { return f.name == name; });
    // An accepted switch leaves here with a value, which keeps the step below from taking the
    // following argument. "-x=T" is stored as "true"; "-x=" is refused, because a value was given
    // and it is empty.
    if (spec->boolean) {
      const std::string v = toLower(value);
      if (!hasValue || v == "true" || v == "1" || v == "t") {
        value = "true";
      } else if (v == "false" || v == "0" || v == "f") {
        value = "false";
      } else {
        return fail("invalid boolean value " + quoteGo(value) + " for -" + name);
      }
      hasValue = true;
    }
    // The next argument is taken as it stands, even with a leading dash: "-name -v" gives name the
    // value "-v".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    // A repeated flag keeps its last value here and its full history in lists, which holds no
    // entry for a flag that was not given.
    res.values[name] = value;
    if (spec->repeated) res.lists[name].push_back(value);
  }
  return res;
}

}  // namespace bf::core
