/*
 * Trims, splits, joins, quotes and URL-escapes text. Quoting and the split with an empty separator
 * walk UTF-8 sequences through decodeRune; the rest works byte by byte and knows only ASCII. The
 * four URL functions are thin fronts for urlEscape and unescape, whose flag picks path or query
 * rules. trimSpace returns a view into its argument, so that text must outlive the result.
 */
#include "platform/base/strings.h"

#include <cstdint>

#include "platform/base/hex.h"
#include "platform/base/utf8.h"

namespace bf {

namespace {

constexpr const char* kLowerHex = kLowerHexDigits;
constexpr const char* kUpperHex = kUpperHexDigits;

// Spelled out instead of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One UTF-8 sequence at s[i]: the rune and its width, or -1 and width 1 when the bytes
// there are not a valid sequence.
int32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  const utf8::Sequence q = utf8::decode(s, i);
  *width = q.width;
  // -1 lies outside the range of runes, so callers can test r < 0 without a second flag.
  return q.valid() ? static_cast<int32_t>(q.rune) : -1;
}

// An approximation of Unicode's graphic characters: everything except controls,
// separators other than the ASCII space, format characters, private use and
// non-characters. Enough to decide what quoting must spell out.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  // Past the check above, what is left below 0x7F is printable ASCII, the space included.
  if (r < 0x7F) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x061C:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;    // spaces, zero-width marks
  if (r >= 0x2028 && r <= 0x202E) return false;    // line/paragraph separators, bidi
  if (r >= 0x2060 && r <= 0x206F) return false;    // invisible operators, bidi isolates
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;    // interlinear annotation
  // The mask drops the plane, so one test covers the last two code points of each: 0x1FFFE &
  // 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xFFFE, U+xFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // supplementary private use
  return true;
}

// Go's url.shouldEscape for the two modes we need.
bool shouldEscape(unsigned char c, bool pathSegment) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Inside one path segment only these four of the group are escaped; "a=b&c" stays as it is,
      // while a query value turns it into "a%3Db%26c".
      if (pathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string urlEscape(std::string_view s, bool pathSegment) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a negative char shifted right by 4 would index before the digit
  // table. Byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if (!shouldEscape(c, pathSegment)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && !pathSegment) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

// A malformed escape ("%zz", a trailing "%") is kept as written: callers get the
// text back rather than losing it.
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Both digits must lie inside the text: "%41" has size 3, so 0 + 2 < 3 holds, while "%4" falls
    // through and is copied.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own i++ then steps past the last one. "%41" gives 4 *
        // 16 + 1 = 65, "A".
        i += 2;
        continue;
      }
    }
    // A plus sign that came from "%2B" was already appended above and never gets here, so it stays
    // a plus.
    if (c == '+' && plusIsSpace) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isAsciiSpace(s[b])) b++;
  while (e > b && isAsciiSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

// With a separator the result has at least one piece: "a,,b" gives "a", "", "b", and empty text
// gives one empty string. With an empty separator, empty text gives no pieces.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Like Go: one piece per UTF-8 sequence.
    for (size_t i = 0; i < s.size();) {
      size_t w;
      decodeRune(s, i, &w);
      out.emplace_back(s.substr(i, w));
      // The width is at least 1 even for a bad byte, so the loop moves on and no byte is lost.
      i += w;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // Continues after the whole separator, so matches don't overlap: "aaa" split by "aa" gives ""
    // and "a".
    start = pos + sep.size();
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first; without it the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    // The separator goes before each part but the first, so an empty list gives an empty string
    // and one part comes back unchanged.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string quoteGo(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    int32_t r = decodeRune(s, i, &w);
    // Only the one bad byte is spelled out, then decoding starts again at the next, so the
    // original bytes can be read back from the quoted text.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
      i += 1;
      continue;
    }
    // Must precede the isPrintRune test, which accepts both characters and would let them through
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short form: 0x1B becomes \x1b.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[(r >> 4) & 15];
            out += kLowerHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            // Takes four digits from the highest down: 0x200B with shifts 12, 8, 4, 0 gives 2, 0,
            // 0, b.
            for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 15];
          }
      }
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string urlEscapePath(std::string_view s) { return urlEscape(s, true); }
std::string urlEscapeQuery(std::string_view s) { return urlEscape(s, false); }
std::string urlUnescape(std::string_view s) { return unescape(s, false); }
std::string urlUnescapeQuery(std::string_view s) { return unescape(s, true); }

}  // namespace bf
