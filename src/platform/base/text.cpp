/*
 * Changes ASCII case, words system errors and escapes markup. Each function works byte by byte, so
 * multi-byte UTF-8 text passes through unchanged. errnoText relies on lowerFirst, and escapeMarkup
 * is a buffer around escapeMarkupTo.
 */
#include "platform/base/text.h"

#include <cstring>

namespace bf {

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowerFirst(std::string s) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // "No such file" becomes "no such file", "RPC failed" stays, and a lone "A" becomes "a".
  if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1]))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string errnoText(int e) { return lowerFirst(std::strerror(e)); }

// Appends, keeping what out already holds. One pass over the input means an ampersand written by a
// replacement is not escaped again.
void escapeMarkupTo(std::string& out, std::string_view s, QuoteRefs quotes) {
  const bool named = quotes == QuoteRefs::Named;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += named ? "&quot;" : "&#34;";
        break;
      case '\'':
        out += named ? "&apos;" : "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string escapeMarkup(std::string_view s, QuoteRefs quotes) {
  std::string out;
  // A lower bound only; each replaced character makes the text longer than s.
  out.reserve(s.size());
  escapeMarkupTo(out, s, quotes);
  return out;
}

}  // namespace bf
