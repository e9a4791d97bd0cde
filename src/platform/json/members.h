#pragma once
// Reading optional members of a JSON request body: a missing (or null) member leaves the
// output as it was, a member of the wrong type is an error naming it.
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "platform/json/value.h"

namespace bf::json {

inline Status takeString(const Value& obj, const char* key, std::string* out) {
  const auto& v = obj[key];
  if (v.isNull()) return {};
  if (!v.isString()) return Error(std::string(key) + " must be a string");
  *out = v.asString();
  return {};
}

// Whole numbers only; 3.0 counts, 3.5 does not.
inline Status takeInt(const Value& obj, const char* key, int64_t* out) {
  const auto& v = obj[key];
  if (v.isNull()) return {};
  bool whole = v.kind() == Value::Kind::Int ||
               (v.kind() == Value::Kind::Double && std::trunc(v.asDouble()) == v.asDouble() &&
                std::fabs(v.asDouble()) < 9.2e18);
  if (!whole) return Error(std::string(key) + " must be an integer");
  *out = v.asInt();
  return {};
}

}  // namespace bf::json
