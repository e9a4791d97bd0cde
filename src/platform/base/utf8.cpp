/*
 * Decodes, encodes and checks UTF-8. decode judges one sequence, and sanitize and isValid step
 * through a text by the width it reports. append goes the other way, from a code point to bytes.
 */
#include "platform/base/utf8.h"

namespace bf::utf8 {

Sequence decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  // Starts out as Invalid with width 1, so the early returns below need to set nothing.
  Sequence out;
  if (c0 < 0x80) {
    out.kind = Sequence::Kind::Valid;
    out.rune = c0;
    return out;
  }
  size_t n = 0;
  char32_t r = 0;
  // The range of the second byte rules out overlong forms, surrogates and values past
  // U+10FFFF as soon as they can be seen, so a cut-off text is judged on what it has.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1Fu;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0Fu;
    // E0 A0 is the start of U+0800, the first rune that needs three bytes; ED 9F ends at U+D7FF,
    // just below the surrogates.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07u;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return out;  // Invalid
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      out.kind = Sequence::Kind::Truncated;
      return out;
    }
    const unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return out;  // Invalid
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (x & 0x3Fu);
  }
  out.kind = Sequence::Kind::Valid;
  out.rune = r;
  out.width = n;
  return out;
}

void append(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the branches below only see encodable values.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence q = decode(s, i);
    if (q.valid()) {
      i += q.width;
      continue;
    }
    out.append(s.substr(start, i - start));
    out.append(kReplacementBytes);
    // Steps over one byte only, so a cut-off E2 82 at the end becomes two replacement characters.
    start = ++i;
  }
  out.append(s.substr(start));
  return out;
}

bool isValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Sequence q = decode(s, i);
    if (!q.valid()) return false;
    i += q.width;
  }
  return true;
}

}  // namespace bf::utf8
