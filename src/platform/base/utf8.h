#pragma once
// UTF-8: the one decoder behind quoting, JSON in and out and the terminal's frames.
// Valid means well-formed by RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bf::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

struct Sequence {
  enum class Kind {
    Valid,      // `rune` and `width` describe a complete sequence
    Invalid,    // the byte at the start can never begin one here (width 1)
    Truncated,  // a valid beginning that the end of the text cuts short (width 1)
  };
  Kind kind = Kind::Invalid;
  char32_t rune = 0;
  size_t width = 1;
  bool valid() const { return kind == Kind::Valid; }
};

// The sequence that starts at s[i] (i < s.size()).
Sequence decode(std::string_view s, size_t i);

// Appends the encoding of `r`; a surrogate or a value past U+10FFFF appends U+FFFD.
void append(std::string& out, char32_t r);

// The text with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

// True when the whole text is valid.
bool isValid(std::string_view s);

}  // namespace bf::utf8
