// What a browser sends a shell: input, a resize or anything else, which is ignored;
// and the pod's output cut into whole-character frames for the browser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/utf8.h"
#include "pods/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto m = bf::pods::parseShellMessage(msg);
  using Kind = bf::pods::ShellMessage::Kind;
  if (m.kind == Kind::Input && (msg.substr(0, 2) != "0:" || m.input != msg.substr(2))) {
    std::abort();
  }
  if (m.kind == Kind::Resize && msg.substr(0, 2) != "1:") std::abort();
  (void)bf::pods::parseResize(msg);

  // Output in two pieces split anywhere: every frame is valid UTF-8 within the bound.
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string carry;
  auto frames = bf::pods::utf8Frames(carry, msg.substr(0, cut), false);
  auto rest = bf::pods::utf8Frames(carry, msg.substr(cut), true);
  frames.insert(frames.end(), rest.begin(), rest.end());
  if (!carry.empty()) std::abort();
  for (const auto& f : frames) {
    if (f.empty() || f.size() > bf::pods::kShellChunk || !bf::utf8::isValid(f)) std::abort();
  }
  return 0;
}
