#pragma once
// POST /api/gemini: the browser posts the whole conversation; the answer is the
// model's final reply only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/chat.h"
#include "core/route.h"
#include "platform/base/result.h"

namespace bf::assistant {

// The request body: every member optional, a member of the wrong type an error
// naming it. Pure (gemini_request.cpp).
struct GeminiRequest {
  std::string provider, apiKey, model, ns, pod;
  int64_t maxTokens = 0;
  std::vector<ChatTurn> history;
};
Result<GeminiRequest> decodeGeminiRequest(std::string_view body);

core::Reply handleGemini(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::assistant
