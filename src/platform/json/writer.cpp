/*
 * Builds compact JSON by appending to one string. Value calls go through beforeValue, which writes
 * the separating comma, while key writes its own comma and tells the following value to skip it.
 * The caller must pair begin and end calls and follow each key with one value, since nesting is
 * not checked here.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>

#include "platform/base/hex.h"
#include "platform/base/utf8.h"

namespace bf::json {

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other controls, and the HTML-significant < > & so a body can never
          // close a script element or start markup if it ends up inside a page.
          out += "\\u00";
          out += kLowerHexDigits[c >> 4];
          out += kLowerHexDigits[c & 15];
      }
      start = ++i;
      continue;
    }
    const utf8::Sequence q = utf8::decode(s, i);
    const char32_t r = q.rune;
    const size_t w = q.width;
    if (!q.valid()) {
      flush(i);
      out += utf8::kReplacementBytes;  // U+FFFD for each byte that is not part of a valid sequence
      // Only one byte is skipped, so the byte after a broken lead byte is examined afresh and kept
      // if it is valid by itself.
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON but line terminators in JavaScript source.
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  flush(s.size());
  out += '"';
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // NaN and infinities have no JSON form; null keeps the document valid.
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet must stay in plain notation. 1e20 is written out
  // in full, while 1e21 switches to the exponent form.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// Writing 1 and 2 into a new array finds false, then true, on top of the stack, which gives [1,2].
// At the top level the stack is empty and no comma is written.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) out_ += ',';
    stack_.back() = true;
  }
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  // The parent was already marked as non-empty when this container began, so popping is enough for
  // its next element to get a comma.
  if (!stack_.empty()) stack_.pop_back();
  afterKey_ = false;
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!stack_.empty()) stack_.pop_back();
  afterKey_ = false;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (!stack_.empty()) {
    if (stack_.back()) out_ += ',';
    stack_.back() = true;
  }
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::uinteger(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::number(double v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked nor escaped, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view encoded) {
  beforeValue();
  out_ += encoded;
  return *this;
}

Writer& Writer::stringList(const std::vector<std::string>& v) {
  beginArray();
  for (const auto& s : v) string(s);
  return endArray();
}

Writer& Writer::stringList(const std::vector<std::string>& v, bool nullList) {
  if (nullList && v.empty()) return null();
  return stringList(v);
}

}  // namespace bf::json
