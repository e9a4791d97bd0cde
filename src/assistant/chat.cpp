/*
 * Lets a chat model look at the cluster through kubectl commands it writes in its replies.
 * chatLoop binds the model call and the audited command runner, and runChatLoop alternates between
 * them: ask, pull out the exec lines, run them, append the reply and the output as two turns, then
 * ask again until a reply holds no command. Each command is split into words and checked before
 * kubectl starts, and the words that were checked are the ones run. A refused or failed command
 * doesn't end the chat: its error goes back to the model as text.
 */
#include "assistant/chat.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>

#include "core/kubectl.h"
#include "platform/base/strings.h"
#include "platform/proc/proc.h"

namespace bf::assistant {

namespace {

// Applies to each command on its own, on top of whatever limit the caller's context already has.
constexpr auto kCommandTimeout = std::chrono::seconds(15);

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits on white space alone; quotes have no meaning and stay in the words. A selector written as
// "a b" in quotes becomes two words, each with one quote mark.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Only s is folded, so the prefix must be given in lower case.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

// The verb auth is missing here because checkReadOnlyCommand allows it with can-i alone.
const std::set<std::string>& allowedVerbs() {
  static const std::set<std::string> verbs = {
      "logs",    "describe", "get",          "top",           "events",
      "explain", "version",  "cluster-info", "api-resources", "api-versions"};
  return verbs;
}

// One of these anywhere in a word refuses the whole command, so a jsonpath with a $ in it is
// turned down as well.
constexpr std::string_view kMetachars = "|;&`$<>\n\r";

// Flags that point kubectl at another server, identity or file, or make it write one.
const std::set<std::string>& connectionFlags() {
  // Names are held in lower case with hyphens, the form checkArguments turns a flag into before
  // the lookup. An entry written any other way would never match.
  static const std::set<std::string> flags = {"server",
                                              "kubeconfig",
                                              "context",
                                              "cluster",
                                              "user",
                                              "token",
                                              "as",
                                              "as-group",
                                              "as-uid",
                                              "username",
                                              "password",
                                              "certificate-authority",
                                              "client-certificate",
                                              "client-key",
                                              "insecure-skip-tls-verify",
                                              "tls-server-name",
                                              "cache-dir",
                                              "filename",
                                              "kustomize",
                                              "raw",
                                              "profile",
                                              "profile-output"};
  return flags;
}

// Flags that keep the command running (and its output growing) until it is killed.
const std::set<std::string>& streamFlags() {
  static const std::set<std::string> flags = {"watch", "watch-only", "follow"};
  return flags;
}

// Long flags of the read-only verbs that take their value as the next word.
const std::set<std::string>& valueFlags() {
  // List only flags that really take a value: the word after one is consumed and escapes the
  // secret and dump checks. A flag left out errs the other way, since its value is then checked as
  // a positional word.
  static const std::set<std::string> flags = {"namespace",
                                              "selector",
                                              "output",
                                              "container",
                                              "field-selector",
                                              "sort-by",
                                              "label-columns",
                                              "template",
                                              "tail",
                                              "since",
                                              "since-time",
                                              "limit-bytes",
                                              "chunk-size",
                                              "request-timeout",
                                              "v",
                                              "vmodule",
                                              "subresource",
                                              "for",
                                              "types",
                                              "api-group",
                                              "api-version",
                                              "max-log-requests",
                                              "pod-running-timeout",
                                              "verbs"};
  return flags;
}

// Short flags that take a value: the rest of the word or the next word.
constexpr std::string_view kValueShorts = "nlocLv";
// Short flags refused wherever they appear in a group: -s (server), -f (file or
// follow), -k (kustomize), -w (watch).
constexpr std::string_view kRefusedShorts = "sfkw";

std::string refusedFlag(std::string_view arg) {
  return "flag " + quoteGo(arg) +
         " is not permitted - commands run against this cluster as the server's own user and "
         "read no local files";
}
std::string streamingFlag(std::string_view arg) {
  return "flag " + quoteGo(arg) +
         " is not permitted - commands must end on their own (no watch "
         "or follow)";
}
std::string fileOutput(std::string_view value) {
  return "output " + quoteGo(value) + " is not permitted - it reads a local file";
}

// Output formats that name a local file ("go-template-file=/etc/...", "jsonpath-file",
// "custom-columns-file").
bool readsFile(std::string_view outputValue) {
  // Matches the word anywhere in the value, so new format names that contain it are refused
  // without a change here.
  return toLower(outputValue).find("file") != std::string::npos;
}

// Looks at each part of a comma list and drops the name after the slash: "pods,secrets/db" gives
// the types "pods" and "secrets", and the second matches. The dotted prefixes catch types written
// with a version or group, such as "secrets.v1.".
bool namesSecret(std::string_view arg) {
  for (const auto& piece : split(arg, ",")) {
    std::string type = toLower(piece.substr(0, piece.find('/')));
    if (type == "secret" || type == "secrets" || startsWith(type, "secret.") ||
        startsWith(type, "secrets.")) {
      return true;
    }
  }
  return false;
}

// The checks beyond verbs and metacharacters: flags, secrets, dumps.
Status checkArguments(const std::vector<std::string>& args, const std::string& verb) {
  std::vector<std::string> positional;
  bool onlyPositional = false;
  // Starts after the verb. Each word is either a flag, judged at once, or kept as positional for
  // the checks at the end, which need the full list.
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (onlyPositional || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      // After a bare "--" each word is positional even with a leading dash, so it can't pass as a
      // flag and skip the checks below.
      onlyPositional = true;
      continue;
    }
    if (a[1] == '-') {
      // kubectl reads "_" in flag names as "-" (--as_group is --as-group).
      const size_t eq = a.find('=');
      // For "--as_group=x" the equals sign is at index 10, so 8 characters are taken from index 2,
      // and the next line turns "as_group" into "as-group".
      std::string name = toLower(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      std::replace(name.begin(), name.end(), '_', '-');
      // Every impersonation flag, also ones newer kubectl versions add (--as-user-extra).
      if (connectionFlags().count(name) || startsWith(name, "as-")) return Error(refusedFlag(a));
      // Only the name counts, so --watch=false is refused too.
      if (streamFlags().count(name)) return Error(streamingFlag(a));
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (valueFlags().count(name) && i + 1 < args.size()) {
        // Steps over the value so the loop doesn't read it as a flag or a resource: in "-A
        // --output json", "json" belongs to the flag.
        value = args[++i];
      }
      if (name == "output" && readsFile(value)) return Error(fileOutput(value));
      continue;
    }
    // A group of short flags (-Aw) ends at the first one that takes a value, whose
    // value is the rest of the word (-nkube-system, -o=yaml) or the next word.
    for (size_t j = 1; j < a.size(); j++) {
      const char c = a[j];
      if (kRefusedShorts.find(c) != std::string_view::npos) {
        return Error(c == 'w' ? streamingFlag(a) : refusedFlag(a));
      }
      if (kValueShorts.find(c) != std::string_view::npos) {
        std::string value = a.substr(j + 1);
        // Both "-o=yaml" and "-oyaml" leave "yaml" here.
        if (!value.empty() && value[0] == '=') value.erase(0, 1);
        // The letter ends its word, so the value is the next word, which the outer loop must then
        // skip.
        if (j + 1 == a.size() && i + 1 < args.size()) value = args[++i];
        if (c == 'o' && readsFile(value)) return Error(fileOutput(value));
        // The rest of the word is a value, not more flags. Without this stop, "-nkube-system"
        // would be refused for the k in its namespace.
        break;
      }
    }
  }
  // Limited to the verbs that print an object's contents, so "auth can-i get secrets" stays
  // possible. The position of a word isn't considered: a pod that is itself called "secret" is
  // refused as well.
  if (verb == "get" || verb == "describe") {
    for (const auto& p : positional) {
      if (namesSecret(p)) return Error("reading secrets is not permitted");
    }
  }
  if (verb == "cluster-info") {
    for (const auto& p : positional) {
      if (toLower(p) == "dump") return Error("`kubectl cluster-info dump` is not permitted");
    }
  }
  return {};
}

// Removes a leading "kubectl " so toolMessage can add its own without doubling it.
std::string stripKubectl(std::string_view s) {
  s = trimSpace(s);
  if (startsWith(s, "kubectl ")) s.remove_prefix(8);
  return std::string(s);
}

}  // namespace

// An empty snapshot leaves out its heading too, so the model isn't shown a section with nothing in
// it.
std::string buildSystemPrompt(const std::string& clusterSnapshot, const std::string& podSnapshot) {
  std::string out = instructionText();
  if (!clusterSnapshot.empty()) out += "\n\nCurrent cluster snapshot:\n" + clusterSnapshot;
  if (!podSnapshot.empty()) out += "\n\nCurrent pod snapshot:\n" + podSnapshot;
  return out;
}

// Collects commands in the order they stand in the reply, which is the order they run in. A list
// marker and any case of the prefix are accepted: "- EXEC: `kubectl get pods`" gives "kubectl get
// pods".
std::vector<std::string> extractExecLines(std::string_view reply) {
  std::vector<std::string> out;
  for (const auto& raw : split(reply, "\n")) {
    std::string_view line = trimSpace(raw);
    if (startsWith(line, "- ")) line.remove_prefix(2);
    if (startsWith(line, "* ")) line.remove_prefix(2);
    if (!startsWithFold(line, "exec:")) continue;
    // The prefix is five characters long. The backticks around a command must go, because
    // checkReadOnlyCommand counts a backtick as a metacharacter and would refuse it.
    std::string_view cmd = trimSpace(line.substr(5));
    while (!cmd.empty() && cmd.front() == '`') cmd.remove_prefix(1);
    while (!cmd.empty() && cmd.back() == '`') cmd.remove_suffix(1);
    if (!cmd.empty()) out.emplace_back(cmd);
  }
  return out;
}

// Returns the words for kubectl without the program name, or the reason for refusing. The verb
// must come first: "-n shop get pods" fails because "-n" is taken as the verb.
Result<std::vector<std::string>> checkReadOnlyCommand(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (startsWith(s, "kubectl")) s = trimSpace(s.substr(7));
  // Also guarantees at least one word, which the read of args[0] below relies on.
  if (s.empty()) return Error("empty kubectl command");
  std::vector<std::string> args = fields(s);
  for (const auto& a : args) {
    if (a.find_first_of(kMetachars) != std::string::npos) {
      return Error("disallowed shell metacharacter in argument: " + quoteGo(a));
    }
  }
  const std::string verb = toLower(args[0]);
  if (verb == "auth") {
    if (args.size() < 2 || args[1] != "can-i") {
      return Error("only `kubectl auth can-i` is permitted");
    }
  } else if (!allowedVerbs().count(verb)) {
    return Error("verb " + quoteGo(verb) +
                 " is not permitted - only read-only verbs are allowed (logs, describe, get, top, "
                 "events, explain, version, cluster-info, api-resources, api-versions, auth "
                 "can-i)");
  }
  if (auto st = checkArguments(args, verb); !st) return st.error();
  return args;
}

// The limit covers the command's own output; the notice comes on top, so a cut result is slightly
// longer than kMaxCommandOutput.
std::string capOutput(std::string out) {
  if (out.size() <= kMaxCommandOutput) return out;
  out.resize(kMaxCommandOutput);
  out += "\n... (truncated to " + std::to_string(kMaxCommandOutput) + " bytes)";
  return out;
}

CommandResult runReadOnlyKubectl(const Context& ctx, const std::string& kubeconfigPath,
                                 const std::string& line) {
  // A refused command returns with only its error set and never starts a process.
  CommandResult res;
  auto args = checkReadOnlyCommand(line);
  if (!args) {
    res.error = args.error().text;
    return res;
  }
  Context runCtx = ctx.withTimeout(kCommandTimeout);
  // Receives the streams of a run that fails, when the result itself carries just an error; what
  // the command printed before failing still reaches the model.
  proc::RunResult captured;
  auto run = core::runKubectl(runCtx, kubeconfigPath, *args, &captured);
  runCtx.cancel();
  if (!run) {
    // A failing command's streams are as long as a succeeding one's can be.
    res.out = capOutput(std::move(captured.out));
    res.error = capOutput(run.error().text);
    return res;
  }
  res.out = capOutput(std::move(run->out));
  return res;
}

// Pairs commands and results by index, so both lists must be in the same order. A failed command
// can show its error and its output, one after the other.
std::string toolMessage(const std::vector<std::string>& commands,
                        const std::vector<CommandResult>& results) {
  std::string msg = std::string(kToolHeader) + "\n\n";
  for (size_t i = 0; i < commands.size() && i < results.size(); i++) {
    msg += "$ kubectl " + stripKubectl(commands[i]) + "\n";
    const auto& r = results[i];
    if (r.error) msg += "(error) " + *r.error + "\n";
    if (!trimSpace(r.out).empty()) {
      std::string_view out = r.out;
      while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
      msg += std::string(out) + "\n";
    }
    msg += "\n";
  }
  return msg;
}

// Takes the conversation by value and adds two turns per round, so the caller's copy stays as it
// was. A provider error ends the loop at once and is returned unchanged.
ProviderResult runChatLoop(const AskModel& ask, const RunCommand& run,
                           std::vector<ChatTurn> conversation) {
  for (int round = 0; round < kMaxToolRounds; round++) {
    ProviderResult reply = ask(conversation);
    if (!reply.ok()) return reply;
    auto commands = extractExecLines(reply.text);
    if (commands.empty()) return reply;
    std::vector<CommandResult> results;
    results.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); i++) {
      if (i < kMaxCommandsPerRound) {
        results.push_back(run(commands[i]));
      } else {
        // Commands over the limit aren't run but still get a result, which keeps the lists equally
        // long and tells the model why there is no output.
        results.push_back({{}, std::string(kTooManyCommands)});
      }
    }
    // The model's own reply goes in before the output, so the next call sees which request each
    // result answers.
    conversation.push_back({"model", reply.text});
    conversation.push_back({"user", toolMessage(commands, results)});
  }
  ProviderResult out;
  out.status = 502;
  out.error = "exceeded max tool-use rounds (" + std::to_string(kMaxToolRounds) +
              ") without a final answer";
  return out;
}

ProviderResult chatLoop(const Context& ctx, const std::string& kubeconfigPath,
                        const std::string& /*provider: only openrouter exists*/,
                        const std::string& apiKey, const std::string& model, int64_t maxTokens,
                        const std::string& systemPrompt, std::vector<ChatTurn> conversation,
                        const CommandAudit& audit) {
  auto ask = [&](const std::vector<ChatTurn>& turns) {
    return callOpenRouter(ctx, apiKey, model, maxTokens, systemPrompt, turns);
  };
  // Audits twice around each command: first with a null result, then with the outcome. The check
  // for read-only use comes after the first call, so refused commands are recorded too.
  auto run = [&](const std::string& command) {
    // If the first record can't be made, the command doesn't run, and the model is told so. The
    // second call's answer is ignored because the command has already run by then.
    if (audit && !audit(command, nullptr)) {
      return CommandResult{{}, std::string("audit log unavailable")};
    }
    CommandResult res = runReadOnlyKubectl(ctx, kubeconfigPath, command);
    if (audit) audit(command, &res);
    return res;
  };
  // Both lambdas hold references to this function's parameters, which is sound because the loop
  // finishes before it returns.
  return runChatLoop(ask, run, std::move(conversation));
}

}  // namespace bf::assistant
