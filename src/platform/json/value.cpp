/*
 * Holds a JSON value as a variant with shared containers, and turns text into such values and
 * back. Reading accessors are lenient: a wrong kind gives an empty or zero result, and only the
 * mutable ones change what is held. parse() tries simdjson and copies its document with fromDom;
 * if that fails, Reader goes over the same text from the start and gives either the value or the
 * error. Writing goes the other way, by recursion over the kinds into a Writer.
 */
#include "platform/json/value.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/base/hex.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"

namespace bf::json {

// ---- Value ----

Value::Kind Value::kind() const {
  // The numbers are the positions of the alternatives in v_, so reordering the variant means
  // changing this switch too. Index 0 falls to the default and is null.
  switch (v_.index()) {
    case 1:
      return Kind::Bool;
    case 2:
      return Kind::Int;
    case 3:
      return Kind::Double;
    case 4:
      return Kind::String;
    case 5:
      return Kind::Array;
    case 6:
      return Kind::Object;
    default:
      return Kind::Null;
  }
}

std::string Value::asString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return {};
}

int64_t Value::asInt() const {
  // Integers are returned directly, without a detour through double, which would round those past
  // 2^53.
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // Truncate toward zero, saturating: a float cast out of range is undefined.
    if (std::isnan(*d)) return 0;
    // As a double this literal rounds up to 2^63, the first value that does not fit; the next
    // double below it still casts correctly.
    if (*d >= 9223372036854775807.0) return INT64_MAX;
    if (*d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return 0;
}

double Value::asDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return 0;
}

bool Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return false;
}

const Array& Value::asArray() const {
  // The result is a reference, so a wrong kind needs an object that lives on: one shared empty
  // array.
  static const Array empty;
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_)) return **a;
  return empty;
}

const Object& Value::asObject() const {
  static const Object empty;
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return **o;
  return empty;
}

// Containers are shared between copies of a Value; a mutation first takes a private
// copy so that changing one Value never changes another that was copied from it.
Array& Value::mutableArray() {
  // A value of another kind is dropped and becomes an empty array. The private copy is shallow:
  // containers nested in it stay shared until they are changed through their own Value.
  auto* a = std::get_if<std::shared_ptr<Array>>(&v_);
  if (!a) {
    v_ = std::make_shared<Array>();
    a = std::get_if<std::shared_ptr<Array>>(&v_);
  } else if (a->use_count() > 1) {
    *a = std::make_shared<Array>(**a);
  }
  return **a;
}

// Works as mutableArray does, with the same shallow copy; a value that is no object is replaced by
// an empty one.
Object& Value::mutableObject() {
  auto* o = std::get_if<std::shared_ptr<Object>>(&v_);
  if (!o) {
    v_ = std::make_shared<Object>();
    o = std::get_if<std::shared_ptr<Object>>(&v_);
  } else if (o->use_count() > 1) {
    *o = std::make_shared<Object>(**o);
  }
  return **o;
}

// A missing key and a value that is no object both give the shared null, so lookups can be
// chained: v["a"]["b"] is null when "a" is absent. Use has() to tell a null member from a missing
// one.
const Value& Value::operator[](std::string_view key) const {
  static const Value null;
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) {
    auto it = (*o)->find(std::string(key));
    if (it != (*o)->end()) return it->second;
  }
  return null;
}

bool Value::has(std::string_view key) const {
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) {
    return (*o)->count(std::string(key)) > 0;
  }
  return false;
}

// The switch goes by kind(), so each std::get below asks for the alternative that is held and
// cannot throw.
void Value::write(Writer& w) const {
  switch (kind()) {
    case Kind::Null:
      w.null();
      break;
    case Kind::Bool:
      w.boolean(std::get<bool>(v_));
      break;
    case Kind::Int:
      w.integer(std::get<int64_t>(v_));
      break;
    case Kind::Double:
      w.number(std::get<double>(v_));
      break;
    case Kind::String:
      w.string(std::get<std::string>(v_));
      break;
    case Kind::Array:
      w.beginArray();
      for (const auto& e : asArray()) e.write(w);
      w.endArray();
      break;
    case Kind::Object:
      w.beginObject();
      for (const auto& [k, v] : asObject()) {
        w.key(k);
        v.write(w);
      }
      w.endObject();
      break;
  }
}

std::string Value::dump() const {
  Writer w;
  write(w);
  return w.take();
}

// ---- parsing ----

namespace {

// simdjson builds the document on the common path. When it refuses a text, this
// small reader takes over: it either explains the first fault in the words people
// know from Go services ("invalid character 'x' looking for beginning of value"), or
// accepts what simdjson is stricter about (invalid UTF-8 inside strings, which becomes
// U+FFFD; integers past 64 bits, which become doubles).
class Reader {
 public:
  // Keeps only a view: the text must outlive the reader. The position and error are never reset,
  // so one reader serves one run().
  explicit Reader(std::string_view s) : s_(s) {}

  Result<Value> run() {
    Value v;
    if (!value(v, 0)) return Error(err_);
    // Only white space may follow the value: "{} x" fails at the 'x'.
    skipSpace();
    if (p_ < s_.size())
      return Error("invalid character " + quoteChar(s_[p_]) + " after top-level value");
    return v;
  }

 private:
  // Bounds the recursion between value(), array() and object(). The outermost container has depth
  // 1, so 1000 nested ones are read and the 1001st is refused.
  static constexpr int kMaxDepth = 1000;

  static std::string quoteChar(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    // The byte read as a code point, as Go's decoder reports it.
    std::string utf8;
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      // Two-byte UTF-8 for 0x80 to 0xFF: the byte 0xE9 gives 0xC3 0xA9, which is U+00E9.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    // The outer quotes that quoteGo puts on are cut off and single ones put in their place.
    std::string q = quoteGo(utf8);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  // Returns false so that callers can write "return fail(...)". Each caller passes the false
  // straight up, so err_ keeps the first fault.
  bool fail(const std::string& msg) {
    err_ = msg;
    return false;
  }
  bool eof() { return fail("unexpected end of JSON input"); }
  // Reads s_[p_], so callers must have ruled out the end of the text first.
  bool badChar(const char* context) {
    return fail("invalid character " + quoteChar(s_[p_]) + " " + context);
  }

  void skipSpace() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      p_++;
    }
  }

  // Like the readers it calls, leaves p_ just past the value on success; on false the run is over
  // and out is not to be used. depth counts the containers already open around this value.
  bool value(Value& out, int depth) {
    skipSpace();
    if (p_ >= s_.size()) return eof();
    char c = s_[p_];
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case 'n':
        return literal("null", Value(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return badChar("looking for beginning of value");
    }
  }

  // Compares byte by byte to name the exact fault: "trux" reports 'x' with 'e' expected, while
  // "tru" is an unexpected end. What follows the word is left to the caller.
  bool literal(std::string_view word, Value v, Value& out) {
    for (size_t i = 0; i < word.size(); i++, p_++) {
      if (p_ >= s_.size()) return eof();
      if (s_[p_] != word[i]) {
        return fail("invalid character " + quoteChar(s_[p_]) + " in literal " + std::string(word) +
                    " (expecting " + quoteChar(word[i]) + ")");
      }
    }
    out = std::move(v);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Value& out) {
    size_t start = p_;
    bool isFloat = false;
    if (s_[p_] == '-') {
      p_++;
      if (p_ >= s_.size()) return eof();
      if (!digit(s_[p_])) return badChar("in numeric literal");
    }
    // A leading zero ends the whole part: in "012" the number is 0 and the caller then refuses the
    // '1'.
    if (s_[p_] == '0') {
      p_++;
    } else {
      while (p_ < s_.size() && digit(s_[p_])) p_++;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      isFloat = true;
      p_++;
      if (p_ >= s_.size()) return eof();
      if (!digit(s_[p_])) return badChar("after decimal point in numeric literal");
      while (p_ < s_.size() && digit(s_[p_])) p_++;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      isFloat = true;
      p_++;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) p_++;
      if (p_ >= s_.size()) return eof();
      if (!digit(s_[p_])) return badChar("in exponent of numeric literal");
      while (p_ < s_.size() && digit(s_[p_])) p_++;
    }
    std::string_view lit = s_.substr(start, p_ - start);
    // Only a literal without fraction or exponent can become an integer; "3.0" and "1e2" stay
    // doubles. 9223372036854775808 overflows int64 here and falls through to the double below.
    if (!isFloat) {
      int64_t i = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
        out = Value(i);
        return true;
      }
    }
    // from_chars rejects a leading "+" only; JSON never has one.
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    // A literal such as 1e999, which no finite double can hold, is an error and not infinity.
    if (r.ec != std::errc() || !std::isfinite(d)) {
      return fail("number " + std::string(lit) + " is out of range");
    }
    out = Value(d);
    return true;
  }

  bool hex4(uint32_t* r) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++, p_++) {
      if (p_ >= s_.size()) return eof();
      int h = hexDigitValue(s_[p_]);
      if (h < 0) return badChar("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    *r = v;
    return true;
  }

  // Reads a string literal at s_[p_] == '"'. Bytes are copied raw; invalid UTF-8
  // is replaced once the literal is complete.
  bool string(std::string& out) {
    p_++;
    std::string raw;
    for (;;) {
      if (p_ >= s_.size()) return eof();
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        p_++;
        break;
      }
      // Control characters must be escaped in JSON, so a raw line break inside a string is an
      // error.
      if (c < 0x20) return badChar("in string literal");
      if (c != '\\') {
        raw += static_cast<char>(c);
        p_++;
        continue;
      }
      p_++;
      if (p_ >= s_.size()) return eof();
      char e = s_[p_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          raw += e;
          p_++;
          break;
        case 'b':
          raw += '\b';
          p_++;
          break;
        case 'f':
          raw += '\f';
          p_++;
          break;
        case 'n':
          raw += '\n';
          p_++;
          break;
        case 'r':
          raw += '\r';
          p_++;
          break;
        case 't':
          raw += '\t';
          p_++;
          break;
        case 'u': {
          p_++;
          uint32_t r;
          if (!hex4(&r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with an immediately following low one.
            uint32_t lo = 0;
            size_t save = p_;
            if (p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
              p_ += 2;
              if (!hex4(&lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                // Each half gives ten bits: for D83D and DE00 it is 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The break then leaves the switch, past the U+FFFD for an unpaired half.
                utf8::append(raw, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
              p_ = save;
            }
            utf8::append(raw, 0xFFFD);
          } else if (r >= 0xDC00 && r < 0xE000) {
            utf8::append(raw, 0xFFFD);
          } else {
            utf8::append(raw, r);
          }
          break;
        }
        default:
          return badChar("in string escape code");
      }
    }
    // Done on the whole text because raw bytes were added one at a time, and a character may span
    // several of them.
    out = utf8::sanitize(raw);
    return true;
  }


  // Called with p_ on the '['. After a comma the loop demands another value, so "[1,]" fails in
  // value() at the ']'.
  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    p_++;
    Array arr;
    skipSpace();
    if (p_ >= s_.size()) return eof();
    if (s_[p_] == ']') {
      p_++;
      out = Value(std::move(arr));
      return true;
    }
    for (;;) {
      Value v;
      if (!value(v, depth)) return false;
      arr.push_back(std::move(v));
      skipSpace();
      if (p_ >= s_.size()) return eof();
      if (s_[p_] == ',') {
        p_++;
        continue;
      }
      if (s_[p_] == ']') {
        p_++;
        break;
      }
      return badChar("after array element");
    }
    out = Value(std::move(arr));
    return true;
  }

  // Called with p_ on the '{'. After a comma a key must follow, so in {"a":1,} the '}' is refused
  // as the beginning of a key.
  bool object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    p_++;
    Object obj;
    skipSpace();
    if (p_ >= s_.size()) return eof();
    if (s_[p_] == '}') {
      p_++;
      out = Value(std::move(obj));
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ >= s_.size()) return eof();
      if (s_[p_] != '"') return badChar("looking for beginning of object key string");
      std::string key;
      // Keys go through the same reader as texts, so escapes are decoded and invalid UTF-8
      // replaced before duplicates are compared.
      if (!string(key)) return false;
      skipSpace();
      if (p_ >= s_.size()) return eof();
      if (s_[p_] != ':') return badChar("after object key");
      p_++;
      Value v;
      if (!value(v, depth)) return false;
      obj.insert_or_assign(std::move(key), std::move(v));  // the last duplicate wins
      skipSpace();
      if (p_ >= s_.size()) return eof();
      if (s_[p_] == ',') {
        p_++;
        continue;
      }
      if (s_[p_] == '}') {
        p_++;
        break;
      }
      return badChar("after object key:value pair");
    }
    out = Value(std::move(obj));
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
  std::string err_;
};

// Copies the element and all below it, since simdjson's elements point into a parser that parse()
// drops on return. The switch on type() has settled the type, which is what makes the
// value_unsafe() calls valid.
Value fromDom(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Array arr;
      simdjson::dom::array a;
      if (e.get_array().get(a) == simdjson::SUCCESS) {
        for (simdjson::dom::element x : a) arr.push_back(fromDom(x));
      }
      return Value(std::move(arr));
    }
    case simdjson::dom::element_type::OBJECT: {
      Object obj;
      simdjson::dom::object o;
      if (e.get_object().get(o) == simdjson::SUCCESS) {
        for (simdjson::dom::key_value_pair kv : o) {
          obj.insert_or_assign(std::string(kv.key), fromDom(kv.value));  // the last duplicate wins
        }
      }
      return Value(std::move(obj));
    }
    case simdjson::dom::element_type::INT64: {
      return Value(e.get_int64().value_unsafe());
    }
    // simdjson gives this type only to whole numbers from 2^63 up; smaller ones come as INT64.
    case simdjson::dom::element_type::UINT64: {
      // Past int64: kept as a double, like any number too large for an integer.
      return Value(static_cast<double>(e.get_uint64().value_unsafe()));
    }
    case simdjson::dom::element_type::DOUBLE: {
      return Value(e.get_double().value_unsafe());
    }
    case simdjson::dom::element_type::STRING: {
      return Value(e.get_string().value_unsafe());
    }
    case simdjson::dom::element_type::BOOL: {
      return Value(e.get_bool().value_unsafe());
    }
    case simdjson::dom::element_type::NULL_VALUE:
    default:
      return Value();
  }
}

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
    case Value::Kind::Double:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

}  // namespace

Result<Value> parse(std::string_view text) {
  try {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    // A refusal here is not yet an error: the text may still be one that Reader accepts.
    if (parser.parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS) {
      return fromDom(doc);
    }
  } catch (const std::exception&) {
    // Allocation failure and the like: the reader below gives the answer.
  }
  return Reader(text).run();
}

Result<Value> parseObject(std::string_view text) {
  auto v = parse(text);
  if (!v.ok()) return v;
  // A top-level null counts as an object without members. Other kinds are refused by name: "[1]"
  // gives "expected a JSON object, got array".
  if (v->isNull()) return Value(Object{});
  if (!v->isObject()) {
    return Error(std::string("expected a JSON object, got ") + kindName(v->kind()));
  }
  return v;
}

}  // namespace bf::json
