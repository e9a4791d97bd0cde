#pragma once
// JSON output with the wire rules the page relies on: members in the order written,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, integers
// as integers, floats in the shortest round-trip form, compact.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bf::json {

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // An object member's name; the next value call writes its value.
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& uinteger(uint64_t v);
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Inserts already-encoded JSON as one value.
  Writer& raw(std::string_view encoded);

  // Convenience: key + value.
  Writer& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  Writer& member(std::string_view k, const char* v) { return key(k).string(v); }
  Writer& member(std::string_view k, const std::string& v) { return key(k).string(v); }
  Writer& member(std::string_view k, int64_t v) { return key(k).integer(v); }
  Writer& member(std::string_view k, int32_t v) { return key(k).integer(v); }
  Writer& member(std::string_view k, bool v) { return key(k).boolean(v); }
  Writer& member(std::string_view k, double v) { return key(k).number(v); }
  // A list of texts; nullList writes null instead of [] (a Go nil slice).
  Writer& stringList(const std::vector<std::string>& v);
  // As above, but an empty list is written as null when nullList is set.
  Writer& stringList(const std::vector<std::string>& v, bool nullList);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void beforeValue();
  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> stack_;
  bool afterKey_ = false;
};

// Appends s as a quoted JSON string under the wire rules.
void appendQuoted(std::string& out, std::string_view s);
// Appends a double in the shortest form that round-trips: plain notation for
// exponents -6..20, "1e+21" / "1e-07" style outside.
void appendNumber(std::string& out, double v);

}  // namespace bf::json
