/*
 * Sends a conversation to OpenRouter and turns what comes back into a text or an error.
 * callOpenRouter picks the key, the candidate models, the token limit and the URL from the request
 * and the environment, then tries the models in order. encodeChatRequest builds each body, and
 * readAnswer judges each response and says whether another model may do better. The loop ends at
 * the first text, at an error no other model can cure, or when the caller's context is done. Texts
 * and provider errors pass through redact before they leave.
 */
#include "assistant/openrouter.h"

#include <chrono>
#include <cstdlib>

#include "core/dotenv.h"
#include "platform/base/strings.h"
#include "platform/client/client.h"
#include "platform/json/members.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bf::assistant {

namespace {

constexpr auto kAttemptTimeout = std::chrono::seconds(60);
constexpr const char* kHomePage = "https://github.com/brackenfold/brackenfold";
constexpr const char* kTitle = "tessaly-ui";

// A member that must be of one kind or absent/null; names the mismatch like a decoder.
bool badKind(const json::Value& v, json::Value::Kind want, const std::string& where,
             std::string* why) {
  // Null counts as absent here, so optional members need no separate check by the callers.
  if (v.isNull() || v.kind() == want) return false;
  if (want == json::Value::Kind::Double && v.isNumber()) return false;
  const char* wantName = want == json::Value::Kind::Array    ? "array"
                         : want == json::Value::Kind::Object ? "object"
                                                             : "string";
  *why = std::string("cannot decode ") + json::kindName(v) + " into " + where + " of type " + wantName;
  return true;
}

// A JSON value as text: a string as it is, anything else in its JSON form.
std::string valueText(const json::Value& v) {
  if (v.isString()) return v.asString();
  return v.dump();
}

}  // namespace

const std::vector<std::string>& freeModels() {
  static const std::vector<std::string> models = {
      "nex-agi/nex-n2.5-pro:free",
      "nvidia/nemotron-3-super-120b-a12b:free",
      "nvidia/nemotron-3-ultra-550b-a55b:free",
      "google/gemma-4-26b-a4b-it:free",
      "google/gemma-4-31b-it:free",
  };
  return models;
}

// Trailing slashes go first because the path brings its own: a base ending in "//" loses both. A
// blank variable counts as unset and gives the default base.
std::string chatCompletionsUrl(const char* baseEnv) {
  std::string base = baseEnv ? std::string(trimSpace(baseEnv)) : std::string();
  if (base.empty()) base = kDefaultBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/chat/completions";
}

// A positive request wins, then a positive whole number from the environment, then the default.
// "4096" gives 4096; "-5" passes the digit check but fails v > 0, and "4k" fails the digit check,
// so both give the default.
int64_t resolveMaxTokens(int64_t requested, const char* env) {
  if (requested > 0) return requested;
  if (env != nullptr && *env != '\0') {
    std::string_view s = env;
    bool digits = true;
    // s[0] exists because the empty string was ruled out above. A lone sign has no digits and is
    // turned down on the next line.
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) digits = false;
    for (; i < s.size(); i++) digits = digits && s[i] >= '0' && s[i] <= '9';
    // The largest int64_t has 19 digits, so 18 characters cannot overflow strtoll.
    if (digits && s.size() <= 18) {
      int64_t v = std::strtoll(env, nullptr, 10);
      if (v > 0) return v;
    }
  }
  return kDefaultMaxTokens;
}

// A model named in the request or the environment is the only candidate, so its failure is final;
// the free list is the one case with fallbacks. The result is never empty.
std::vector<std::string> candidateModels(const std::string& model, const char* envModel) {
  if (!model.empty()) return {model};
  if (envModel != nullptr && *envModel != '\0') return {envModel};
  return freeModels();
}

std::string encodeChatRequest(const std::string& model, const std::string& systemPrompt,
                              const std::vector<ChatTurn>& turns, int64_t maxTokens) {
  json::Writer w;
  w.beginObject();
  w.member("model", model);
  w.key("messages").beginArray();
  w.beginObject().member("role", "system").member("content", systemPrompt).endObject();
  for (const auto& t : turns) {
    // Any other role, "system" and the empty one included, is sent as "user", so the prompt above
    // stays the only system message.
    const bool assistant = t.role == "model" || t.role == "assistant";
    w.beginObject()
        .member("role", assistant ? "assistant" : "user")
        .member("content", t.text)
        .endObject();
  }
  w.endArray();
  if (maxTokens != 0) w.member("max_tokens", maxTokens);
  w.endObject();
  return w.take();
}

// Works from the body alone, without the HTTP status. The shape of every choice and of the error
// is checked before anything is used; after that an error object outranks any choices, and only
// the first choice supplies the text.
Attempt readAnswer(std::string_view body, const std::string& model) {
  Attempt a;
  auto bad = [&](const std::string& why) {
    a.status = 502;
    a.error = "bad openrouter response: " + why;
    a.retry = false;
    return a;
  };
  auto doc = json::parse(body);
  if (!doc) return bad(doc.error().text);
  const json::Value& v = *doc;
  if (!v.isObject())
    return bad(std::string("cannot decode ") + json::kindName(v) + " into the response object");
  std::string why;
  const json::Value& choices = v["choices"];
  const json::Value& err = v["error"];
  if (badKind(choices, json::Value::Kind::Array, "choices", &why)) return bad(why);
  for (const auto& c : choices.asArray()) {
    if (badKind(c, json::Value::Kind::Object, "choices[]", &why)) return bad(why);
    const json::Value& m = c["message"];
    if (badKind(m, json::Value::Kind::Object, "choices[].message", &why)) return bad(why);
    if (badKind(m["content"], json::Value::Kind::String, "choices[].message.content", &why) ||
        badKind(m["role"], json::Value::Kind::String, "choices[].message.role", &why)) {
      return bad(why);
    }
  }
  if (badKind(err, json::Value::Kind::Object, "error", &why)) return bad(why);
  if (err.isObject()) {
    const json::Value& meta = err["metadata"];
    if (badKind(err["message"], json::Value::Kind::String, "error.message", &why) ||
        badKind(meta, json::Value::Kind::Object, "error.metadata", &why) ||
        badKind(meta["provider_name"], json::Value::Kind::String, "error.metadata.provider_name",
                &why)) {
      return bad(why);
    }
  }

  if (err.isObject()) {
    std::string message(trimSpace(err["message"].asString()));
    if (message.empty()) message = "OpenRouter error";
    std::vector<std::string> details;
    const json::Value& code = err["code"];
    // The code may be a number or a string; as text, 401 and "401" meet the same comparison below.
    // Message "Busy" with code 429 and provider "X" reads "Busy (code 429; provider X)" and may be
    // retried.
    std::string codeText = code.isNull() ? std::string() : valueText(code);
    if (!codeText.empty()) details.push_back("code " + codeText);
    const std::string provider = err["metadata"]["provider_name"].asString();
    if (!provider.empty()) details.push_back("provider " + provider);
    const json::Value& raw = err["metadata"]["raw"];
    if (!raw.isNull()) {
      std::string rawText(trimSpace(valueText(raw)));
      // An empty object would otherwise show up as "detail: {}".
      const bool emptyObject = raw.isObject() && raw.asObject().empty();
      if (!rawText.empty() && !emptyObject) details.push_back("detail: " + rawText);
    }
    std::string text = message;
    if (!details.empty()) text += " (" + join(details, "; ") + ")";
    const std::string lower = toLower(message);
    // Key and credit problems would meet the next model as well, so they end the attempts. The
    // words are sought in the message only, not in the details.
    const bool final =
        codeText == "401" || codeText == "402" || codeText == "403" ||
        lower.find("auth") != std::string::npos || lower.find("credit") != std::string::npos ||
        lower.find("api key") != std::string::npos || lower.find("afford") != std::string::npos;
    a.status = 502;
    a.error = text;
    a.retry = !final;
    return a;
  }

  std::string content;
  if (!choices.asArray().empty())
    content = choices.asArray().front()["message"]["content"].asString();
  std::string_view trimmed = trimSpace(content);
  if (trimmed.empty()) {
    a.status = 502;
    a.error = "model " + quoteGo(model) + " returned no text";
    a.retry = true;
    return a;
  }
  a.text = std::string(trimmed);
  a.status = 200;
  return a;
}

// An empty key passes, which lets a request rely on OPENROUTER_API_KEY instead. The unsigned cast
// matters where char is signed: bytes from 0x80 up would be negative there and be refused as
// control characters.
bool validApiKey(std::string_view key) {
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

std::string redact(std::string text, const std::string& secret) {
  // Real keys are long; a stray one-letter "key" must not mangle every reply.
  if (secret.size() < 8) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "[redacted]");
    // Steps over the 10 characters of "[redacted]". Without this, the secret "redacted" would be
    // found again inside its own replacement and the loop would never end.
    pos += 10;
  }
  return text;
}

ProviderResult callOpenRouter(const Context& ctx, const std::string& apiKey,
                              const std::string& model, int64_t maxTokens,
                              const std::string& systemPrompt, const std::vector<ChatTurn>& turns) {
  ProviderResult res;
  std::string key = apiKey.empty() ? core::envOr("OPENROUTER_API_KEY") : apiKey;
  if (key.empty()) {
    res.status = 400;
    res.error = kNoKeyText;
    return res;
  }
  // A key taken from the environment has not been through handleGemini's check.
  if (!validApiKey(key)) {
    res.status = 400;
    res.error = kBadKeyText;
    return res;
  }
  const auto candidates = candidateModels(model, std::getenv("OPENROUTER_MODEL"));
  const int64_t tokens = resolveMaxTokens(maxTokens, std::getenv("OPENROUTER_MAX_TOKENS"));
  const std::string url = chatCompletionsUrl(std::getenv("OPENROUTER_BASE_URL"));

  client::HttpClient http;
  // At least one candidate is tried, so whenever the loop ends without returning, last.error is
  // set and can be dereferenced below.
  Attempt last;
  for (const auto& m : candidates) {
    client::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + key},
                   {"HTTP-Referer", kHomePage},
                   {"X-Title", kTitle}};
    req.body = encodeChatRequest(m, systemPrompt, turns, tokens);
    req.maxBodyBytes = kMaxAnswerBytes;
    // Each model gets its own 60 seconds within the caller's context, so five free models may take
    // up to five minutes.
    Context attemptCtx = ctx.withTimeout(kAttemptTimeout);
    auto answer = http.perform(attemptCtx, req);
    attemptCtx.cancel();  // releases the deadline's timer
    if (!answer && answer.error().code == client::kBodyTooLarge) {
      last = Attempt{};
      last.status = 502;
      last.error = "bad openrouter response: " + answer.error().text;
      last.retry = false;
    } else if (!answer) {
      last = Attempt{};
      last.status = 502;
      last.error = answer.error().text;
      last.retry = true;
    } else {
      last = readAnswer(answer->body, m);
    }
    if (!last.error) {
      res.text = redact(std::move(last.text), key);
      return res;
    }
    if (!last.retry) break;
    // The browser gave up: no other model can help.
    if (ctx.done()) break;
  }
  res.status = last.status;
  // The "busy" wording fits only when the whole list was tried and the last failure was retryable;
  // otherwise the model's own error says more.
  if (candidates.size() > 1 && last.retry && !ctx.done()) {
    res.error = "all free models are busy right now - last: " + *last.error +
                " (free models are rate-limited; wait ~30s and retry, or pin a paid model in the "
                "model field)";
  } else {
    res.error = *last.error;
  }
  // The provider's error text is outside our control and may quote the key back.
  res.error = redact(*res.error, key);
  return res;
}

}  // namespace bf::assistant
