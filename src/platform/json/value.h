#pragma once
// A small JSON document model for request bodies and ad-hoc answers. Objects keep
// their members sorted by key (as maps encode), which is what ad-hoc answers want.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/writer.h"

namespace bf::json {

// The kinds are named Array and Object as the aliases below are: the aliases come after
// the class so that neither name hides the other.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Double, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::vector<Value> a) : v_(std::make_shared<std::vector<Value>>(std::move(a))) {}
  Value(std::map<std::string, Value> o)
      : v_(std::make_shared<std::map<std::string, Value>>(std::move(o))) {}

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isString() const { return kind() == Kind::String; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Double; }
  bool isBool() const { return kind() == Kind::Bool; }

  // Lenient accessors: the zero value when the kind differs.
  std::string asString() const;
  int64_t asInt() const;  // doubles are truncated
  double asDouble() const;
  bool asBool() const;
  const std::vector<Value>& asArray() const;
  const std::map<std::string, Value>& asObject() const;
  std::vector<Value>& mutableArray();              // turns a non-array into an empty array first
  std::map<std::string, Value>& mutableObject();  // likewise for objects

  // Member lookup on an object; a null value when absent or not an object.
  const Value& operator[](std::string_view key) const;
  bool has(std::string_view key) const;

  void write(Writer& w) const;
  std::string dump() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string,
               std::shared_ptr<std::vector<Value>>, std::shared_ptr<std::map<std::string, Value>>>
      v_;
};

using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// Parses one JSON text. Errors read like "invalid character 'x' looking for beginning
// of value" or "unexpected end of JSON input".
Result<Value> parse(std::string_view text);

// Decodes a request body that must be a JSON object (or null, which decodes to an
// empty object); another kind is an error that names what was found.
Result<Value> parseObject(std::string_view text);

}  // namespace bf::json
