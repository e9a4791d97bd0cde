#pragma once
// The model provider: a chat-completion service speaking OpenRouter's protocol. With no
// model pinned it walks a fixed list of free models, moving on after failures another
// model may not have (rate limits, outages, empty replies) and stopping at once on
// failures none can cure (a bad key, missing credit).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"

namespace bf::assistant {

// One turn of the conversation: role "user" or "model" (also "assistant").
struct ChatTurn {
  std::string role;
  std::string text;
};

// A reply, or the error and the status the chat endpoint answers with.
struct ProviderResult {
  std::string text;
  int status = 200;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

inline constexpr const char* kNoKeyText =
    "no OpenRouter API key - add one via the key field in the AI tab (or set OPENROUTER_API_KEY)";
inline constexpr const char* kDefaultBaseUrl = "https://openrouter.ai";
inline constexpr int64_t kDefaultMaxTokens = 1500;
// The most of one answer read into memory. A reply of the largest token cap a model
// offers is a few hundred kilobytes of JSON; a longer answer ends the read and counts
// as a bad answer, which no other model is asked to repeat.
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;
inline constexpr const char* kBadKeyText =
    "invalid API key: it must not contain line breaks or other control characters";

// False for a key that would not stay one header value (CR, LF or another control
// character), so it cannot add headers of its own to the request.
bool validApiKey(std::string_view key);

// The free models, tried in this order when no model is pinned.
const std::vector<std::string>& freeModels();

// OPENROUTER_BASE_URL (default the public service) without trailing slashes, plus the
// chat-completion path.
std::string chatCompletionsUrl(const char* baseEnv);
// The request's cap when above 0; else the environment's when a whole number above 0;
// else 1500.
int64_t resolveMaxTokens(int64_t requested, const char* env);
// The pinned model (request, then environment) alone, else the free list.
std::vector<std::string> candidateModels(const std::string& model, const char* envModel);
// {"model":..,"messages":[system, turns...],"max_tokens":..}; "model" and "assistant"
// turns are sent as "assistant", every other role as "user".
std::string encodeChatRequest(const std::string& model, const std::string& systemPrompt,
                              const std::vector<ChatTurn>& turns, int64_t maxTokens);

// What one attempt's answer body means.
struct Attempt {
  std::string text;
  int status = 200;
  std::optional<std::string> error;
  bool retry = false;  // the next model of the list may cure it
};
Attempt readAnswer(std::string_view body, const std::string& model);

// Every occurrence of `secret` in `text` replaced, so a service that echoes the key
// back cannot put it in an answer.
std::string redact(std::string text, const std::string& secret);

// One model turn. key and model arrive trimmed; empty ones fall back to the
// environment. ctx is the chat request's; each attempt adds a 60-second deadline.
ProviderResult callOpenRouter(const Context& ctx, const std::string& apiKey,
                              const std::string& model, int64_t maxTokens,
                              const std::string& systemPrompt, const std::vector<ChatTurn>& turns);

}  // namespace bf::assistant
