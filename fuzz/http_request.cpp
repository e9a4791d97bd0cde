// Request bytes as a client sends them: the server's parser and limits, target and
// query decoding and path cleaning.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/http.h"
#include "platform/http/http_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto r = bf::http::parseRequest(raw, 8 * 1024, 1024 * 1024);
  if (!r) return 0;
  std::string clean = bf::http::cleanPath(r->path);
  if (clean.empty() || clean[0] != '/') __builtin_trap();
  if (bf::http::cleanPath(clean) != clean) __builtin_trap();  // cleaning is idempotent
  (void)bf::http::escapePath(clean);
  (void)r->queryPairs();
  (void)r->query("ns");
  (void)r->isWebSocketUpgrade();
  (void)bf::http::parseHttpDate(r->header("If-Modified-Since"));
  return 0;
}
