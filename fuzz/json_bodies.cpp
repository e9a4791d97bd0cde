// Request bodies of the JSON routes: the document model and each route's decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json/value.h"
#include "pods/owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)bf::pods::parsePatchRoute(text);  // the route's path, from the same bytes
  auto any = bf::json::parse(text);
  auto obj = bf::json::parseObject(text);
  if (!obj) return 0;
  // The context switch reads one string member.
  const auto& ctx = (*obj)["context"];
  if (ctx.isString()) (void)ctx.asString();
  // The resources patch: decoding, then the kubectl arguments built from it.
  if (auto req = bf::pods::decodePatchRequest(*obj)) {
    bf::pods::PatchRoute route;
    route.ns = "shop";
    route.kind = "deployment";
    route.name = "api";
    (void)bf::pods::patchArgs(route, *req);
  }
  (void)any;
  return 0;
}
