/*
 * Follows an OpenRouter call through its pure steps, with no network: choosing the token limit,
 * models and URL, encoding the chat request, classifying the reply body and hiding the key in
 * text. The steps are plain functions that take their settings as arguments, so an environment
 * value is passed in as a string or nullptr. Most of the weight is on readAnswer, whose retry flag
 * and error text are pinned body by body.
 */
#include "assistant/openrouter.h"

#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace bf::assistant {
namespace {

TEST(OpenRouterSettings, MaxTokensModelsAndAddress) {
  struct Case {
    int64_t requested;
    const char* env;
    int64_t want;
  };
  // A positive request wins over the environment: 300 beats "800". With 0 or -3 the environment
  // value is used, but only if it is a positive whole number, so "abc", "-5", "8.5" and "" all end
  // at 1500.
  const Case cases[] = {{0, nullptr, 1500}, {0, "abc", 1500}, {0, "0", 1500},
                        {0, "-5", 1500},    {0, "800", 800},  {-3, "800", 800},
                        {300, "800", 300},  {0, "8.5", 1500}, {0, "", 1500}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolveMaxTokens(c.requested, c.env), c.want)
        << c.requested << " " << (c.env ? c.env : "unset");
  }
  // A pinned model is the sole candidate and hides the environment's; the built-in list of five is
  // used when neither is given, and an empty environment value counts as unset.
  EXPECT_EQ(candidateModels("pinned/m", "env/m"), std::vector<std::string>{"pinned/m"});
  EXPECT_EQ(candidateModels("", "env/m"), std::vector<std::string>{"env/m"});
  ASSERT_EQ(candidateModels("", nullptr).size(), 5u);
  EXPECT_EQ(candidateModels("", "").front(), "nex-agi/nex-n2.5-pro:free");
  EXPECT_EQ(candidateModels("", "").back(), "google/gemma-4-31b-it:free");

  EXPECT_EQ(chatCompletionsUrl(nullptr), "https://openrouter.ai/api/v1/chat/completions");
  // Trailing slashes are dropped before the API path is appended, so the result has no "//" in its
  // path; a path prefix such as /proxy is kept.
  EXPECT_EQ(chatCompletionsUrl("http://127.0.0.1:9000//"),
            "http://127.0.0.1:9000/api/v1/chat/completions");
  EXPECT_EQ(chatCompletionsUrl("http://llm.internal/proxy"),
            "http://llm.internal/proxy/api/v1/chat/completions");
}

TEST(OpenRouterRequest, SystemFirstAndRolesMapped) {
  std::vector<ChatTurn> turns = {
      {"user", "u"}, {"model", "m"}, {"assistant", "a"}, {"system", "s"}};
  EXPECT_EQ(
      encodeChatRequest("x/y", "SYS <b>", turns, 800),
      R"({"model":"x/y","messages":[{"role":"system","content":"SYS \u003cb\u003e"},)"
      R"({"role":"user","content":"u"},{"role":"assistant","content":"m"},)"
      R"({"role":"assistant","content":"a"},{"role":"user","content":"s"}],"max_tokens":800})");
}

TEST(OpenRouterAnswer, ErrorsAndClassification) {
  struct Case {
    const char* body;
    std::string error;  // empty: success
    bool retry;
    std::string text;
  };
  // The code is compared as a whole, whether number or string: "401" stops retrying while 4010
  // does not. A blank message falls back to "OpenRouter error", and an empty raw object adds no
  // detail. JSON that parses but holds no text may be retried; a body of the wrong shape may not.
  const Case cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"  [+] fine \n"}}]})", "", false,
       "[+] fine"},
      // The HTTP status is not looked at: choices win even from a 500.
      {R"({"error":{"message":"Rate limit exceeded","code":429,"metadata":{"provider_name":"X"}}})",
       "Rate limit exceeded (code 429; provider X)", true, ""},
      {R"({"error":{"message":"Payment required","code":402}})", "Payment required (code 402)",
       false, ""},
      {R"({"error":{"message":"This key cannot AFFORD 1500 tokens","code":400}})",
       "This key cannot AFFORD 1500 tokens (code 400)", false, ""},
      {R"({"error":{"message":"nope","code":"401"}})", "nope (code 401)", false, ""},
      {R"({"error":{"message":"nope","code":4010}})", "nope (code 4010)", true, ""},
      {R"({"error":{"message":"  ","code":null}})", "OpenRouter error", true, ""},
      {R"({"error":{"message":"Upstream down","metadata":{"raw":{}}}})", "Upstream down", true, ""},
      {R"({"error":{"message":"Upstream down","metadata":{"raw":" busy "}}})",
       "Upstream down (detail: busy)", true, ""},
      {R"({"error":{"message":"Bad","metadata":{"raw":{"a":1}}}})", R"(Bad (detail: {"a":1}))",
       true, ""},
      {R"({"error":{"message":"Invalid credentials"}})", "Invalid credentials", true, ""},
      {R"({"error":{"message":"User not found. auth failed"}})", "User not found. auth failed",
       false, ""},
      {R"({"choices":[]})", "model \"m/1\" returned no text", true, ""},
      {R"({"choices":[{"message":{"content":" \n "}}]})", "model \"m/1\" returned no text", true,
       ""},
      {R"({})", "model \"m/1\" returned no text", true, ""},
      {"<html>bad gateway</html>", "bad openrouter response: ", false, ""},
      {"[1]", "bad openrouter response: ", false, ""},
      {R"({"choices":"x"})", "bad openrouter response: ", false, ""},
      {R"({"error":"x"})", "bad openrouter response: ", false, ""},
  };
  for (const auto& c : cases) {
    Attempt a = readAnswer(c.body, "m/1");
    if (c.error.empty()) {
      EXPECT_FALSE(a.error) << c.body;
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.text, c.text);
      continue;
    }
    ASSERT_TRUE(a.error) << c.body;
    EXPECT_EQ(a.status, 502) << c.body;
    // This value marks a prefix match: the parser's own detail follows it, so the test asks that
    // the error starts with it and is longer, without fixing the rest.
    if (c.error == "bad openrouter response: ") {
      EXPECT_EQ(a.error->rfind(c.error, 0), 0u) << *a.error;
      EXPECT_GT(a.error->size(), c.error.size());
    } else {
      EXPECT_EQ(*a.error, c.error) << c.body;
    }
    EXPECT_EQ(a.retry, c.retry) << c.body;
  }
}

TEST(OpenRouterRedact, KeyNeverEchoed) {
  EXPECT_EQ(redact("bad key sk-or-123456789 sk-or-123456789!", "sk-or-123456789"),
            "bad key [redacted] [redacted]!");
  // A one-letter key is left alone; replacing it would blot out every "a" in ordinary text.
  EXPECT_EQ(redact("a a", "a"), "a a");
}

}  // namespace
}  // namespace bf::assistant
