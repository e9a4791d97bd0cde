// The model provider's answer: whatever a chat service (or a host pretending to be one)
// sends back is decoded into a reply or an error, never more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "assistant/openrouter.h"
#include "platform/base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto a = bf::assistant::readAnswer(body, "vendor/model:free");
  if (a.error) {
    // A failure is a gateway failure with a text to show.
    if (a.status != 502 || a.error->empty() || !a.text.empty()) __builtin_trap();
  } else {
    // A reply is never blank and carries no surrounding white space.
    if (a.status != 200 || a.text.empty() || bf::trimSpace(a.text) != a.text) __builtin_trap();
  }
  const std::string key = "sk-or-v1-0123456789abcdef";
  std::string echoed = bf::assistant::redact(std::string(body) + key, key);
  if (echoed.find(key) != std::string::npos) __builtin_trap();
  return 0;
}
