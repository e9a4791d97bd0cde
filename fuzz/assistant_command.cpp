// The assistant's command check: the one place where text a model wrote (and anyone who
// can write a pod log can steer) becomes kubectl arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "assistant/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : bf::assistant::extractExecLines(text)) {
    (void)bf::assistant::checkReadOnlyCommand(line);
  }
  auto args = bf::assistant::checkReadOnlyCommand(text);
  if (args && args->empty()) __builtin_trap();  // what passes names at least its verb
  return 0;
}
