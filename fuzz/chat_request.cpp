// The assistant's request body as the page (or anything else) posts it: decoded into
// the conversation and its settings, or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "assistant/gemini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = bf::assistant::decodeGeminiRequest(body);
  if (!req.ok()) {
    if (req.error().text.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  for (const auto& turn : req->history) (void)turn.role.size();
  return 0;
}
