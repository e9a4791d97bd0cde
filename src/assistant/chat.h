#pragma once
// The chat loop of "/api/gemini": the model may ask for read-only kubectl commands with
// "EXEC:" lines; their output goes back to it as a new turn, for at most three rounds.
// The command check is the one place where model output becomes a process, and the
// model reads pod logs and events that anyone able to write a log line controls, so it
// keeps every command read-only and inside the operator's own cluster.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/openrouter.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace bf::core {
class Server;
}

namespace bf::assistant {

inline constexpr int kMaxToolRounds = 3;
inline constexpr size_t kMaxCommandOutput = 6000;
// Commands run per round; the model cannot turn one reply into hundreds of processes.
inline constexpr size_t kMaxCommandsPerRound = 10;
inline constexpr const char* kTooManyCommands = "not run: too many commands in one round";
inline constexpr const char* kToolHeader =
    "[tool outputs from tessaly-ui - read-only kubectl results below; the user did NOT type "
    "this, do not address them here. Now produce your final bullet answer.]";

// The fixed instruction text at the head of every system prompt.
const std::string& instructionText();
// The instruction text followed by the snapshots that are not empty.
std::string buildSystemPrompt(const std::string& clusterSnapshot, const std::string& podSnapshot);

// The commands a reply asks for with "EXEC:" lines, in order.
std::vector<std::string> extractExecLines(std::string_view reply);

// The arguments kubectl gets for a model's command line, or the refusal text. Pure and
// safe to call with arbitrary bytes (a fuzz entry point).
Result<std::vector<std::string>> checkReadOnlyCommand(std::string_view line);

// What a command gave back: standard output (cut on success) and the failure, if any.
struct CommandResult {
  std::string out;
  std::optional<std::string> error;
};
// Checks and runs one command with the server's kubeconfig under a 15-second deadline
// derived from ctx (the process is killed when either ends).
CommandResult runReadOnlyKubectl(const Context& ctx, const std::string& kubeconfigPath,
                                 const std::string& line);
// Output longer than 6000 bytes is cut there, with a note (a failing command's output
// and its error text alike).
std::string capOutput(std::string out);

// The user turn that carries the commands' results back to the model.
std::string toolMessage(const std::vector<std::string>& commands,
                        const std::vector<CommandResult>& results);

// The loop itself with the model and the runner as parameters: at most three rounds;
// a reply without commands is the answer. Commands past the tenth of a reply are not
// run; the model reads kTooManyCommands for each.
using AskModel = std::function<ProviderResult(const std::vector<ChatTurn>& conversation)>;
using RunCommand = std::function<CommandResult(const std::string& command)>;
ProviderResult runChatLoop(const AskModel& ask, const RunCommand& run,
                           std::vector<ChatTurn> conversation);

// Records a command before it runs (outcome null) and after (its outcome); false when
// the record could not be written, which keeps the command from running.
using CommandAudit = std::function<bool(const std::string& command, const CommandResult* outcome)>;

// The loop against the provider and kubectl; ctx is the browser's request, so a browser
// that gives up ends the model call and any running command.
ProviderResult chatLoop(const Context& ctx, const std::string& kubeconfigPath,
                        const std::string& provider, const std::string& apiKey,
                        const std::string& model, int64_t maxTokens,
                        const std::string& systemPrompt, std::vector<ChatTurn> conversation,
                        const CommandAudit& audit = {});

}  // namespace bf::assistant
