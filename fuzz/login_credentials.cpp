// The login's parsers: every request's Authorization and Cookie headers and the page
// address's query reach them before anything checks who is asking.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/access.h"
#include "platform/http/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = bf::core::bearerToken(text)) {
    // A credential is part of what was sent, never empty.
    if (b->empty() || text.find(*b) == std::string_view::npos) __builtin_trap();
  }
  if (auto c = bf::core::cookieValue(text, bf::core::kLoginCookie)) {
    if (text.find(*c) == std::string_view::npos) __builtin_trap();
  }
  const std::string q = bf::core::queryWithoutToken(text);
  // Nothing named "token" survives, and nothing is added.
  if (q.size() > text.size()) __builtin_trap();
  if (bf::core::queryWithoutToken(q) != q) __builtin_trap();
  if (!bf::http::constantTimeEquals(text, text)) __builtin_trap();
  if (size > 0 && bf::http::constantTimeEquals(text, text.substr(1))) __builtin_trap();
  (void)bf::core::peerHost(text);
  return 0;
}
