#pragma once
// Reading optional members of a JSON request body: a missing (or null) member leaves the
// output as it was, a member of the wrong type is an error naming it.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/json/value.h"

namespace bf::json {

// The kind of a value as decoding errors name it: "null", "boolean", "number", "string",
// "array", "object".
inline const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Int:
    case Value::Kind::Double: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

// `where` names the enclosing member in the error ("requests." for requests.cpu).
inline Status takeString(const Value& obj, const char* key, std::string* out,
                         std::string_view where = {}) {
  const auto& v = obj[key];
  if (v.isNull()) return {};
  if (!v.isString()) return Error(std::string(where) + key + " must be a string");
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
