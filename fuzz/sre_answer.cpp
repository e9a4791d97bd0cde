// The SRE proxy's handling of what passes through it: a control plane's answer body
// (the token it may echo) and the browser's decision body (a tenant it may name).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/strings.h"
#include "platform/json/value.h"
#include "sre/proxy.h"

namespace {

bool namesTenant(const bf::json::Value& v) {
  for (const auto& [k, _] : v.asObject()) {
    if (bf::toLower(k) == "tenantid") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string token = "s3cret-admin-token";
  std::string answer = bf::sre::redactSecret(std::string(in), token);
  if (answer.find(token) != std::string::npos) __builtin_trap();

  auto body = bf::sre::withoutTenant(in);
  if (!body) return 0;
  if (bf::trimSpace(*body).empty()) {
    if (*body != in) __builtin_trap();  // an empty body goes on as it came
    return 0;
  }
  // What goes upstream is one JSON object that names no tenant.
  auto doc = bf::json::parse(*body);
  if (!doc || !doc->isObject() || namesTenant(*doc)) __builtin_trap();
  return 0;
}
