/*
 * Checks how decodeGeminiRequest turns JSON text into typed fields, and the exact error text it
 * gives when a member has the wrong type. The tests share no state, and ok() is asserted before
 * the decoded value or the error text is read.
 */
#include "assistant/gemini.h"

#include <gtest/gtest.h>

namespace bf::assistant {
namespace {

TEST(GeminiRequest, DecodesTheConversationAndItsSettings) {
  auto r = decodeGeminiRequest(
      R"({"provider":"OpenRouter","apiKey":"k","model":"m","namespace":"shop","pod":"web-1",
          "maxTokens":800.0,"history":[{"role":"user","text":"why?"},null,{"text":"x"}],
          "extra":[1]})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->provider, "OpenRouter");
  EXPECT_EQ(r->ns, "shop");
  EXPECT_EQ(r->pod, "web-1");
  // 800.0 has no fractional part, so it is accepted as the integer 800; 1.5 in the next test is
  // refused.
  EXPECT_EQ(r->maxTokens, 800);
  ASSERT_EQ(r->history.size(), 3u);
  EXPECT_EQ(r->history[0].role, "user");
  EXPECT_EQ(r->history[0].text, "why?");
  EXPECT_EQ(r->history[1].text, "");  // a null turn reads as an empty one
  EXPECT_EQ(r->history[2].role, "");

  auto empty = decodeGeminiRequest("null");
  // A bare JSON null is a valid request with no history, whereas an array is refused.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->history.empty());
}

TEST(GeminiRequest, RefusalsNameTheMember) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"history":{}})", "history must be an array"},
      {R"({"history":[1]})", "history items must be objects"},
      {R"({"history":[{"role":5}]})", "history role must be a string"},
      {R"({"pod":true})", "pod must be a string"},
      {R"({"maxTokens":1.5})", "maxTokens must be an integer"},
      {"[]", "expected a JSON object, got array"},
  };
  for (const auto& [body, want] : cases) {
    auto r = decodeGeminiRequest(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().text, want) << body;
  }
  // Truncated JSON must fail as well; its wording is not pinned.
  EXPECT_FALSE(decodeGeminiRequest("{").ok());
}

}  // namespace
}  // namespace bf::assistant
