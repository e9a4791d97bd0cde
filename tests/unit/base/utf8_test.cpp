/*
 * Feeds hand-built byte strings to the UTF-8 decoder, sanitizer, validator and encoder, and single
 * characters to the hex digit lookup. The decoder's verdict on one start position is the base: a
 * bad start has width one, which is why sanitizing gives one replacement character per bad byte.
 * The encoder is held to the same range of characters from the other side.
 */
#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include "platform/base/hex.h"

namespace {

using bf::utf8::Sequence;

TEST(Utf8, DecodeSortsEveryStartIntoValidInvalidOrCutShort) {
  struct Case {
    std::string text;
    Sequence::Kind kind;
    char32_t rune;
    size_t width;
  };
  // Input that ends early counts as Truncated only while its bytes could still begin a valid
  // sequence. E2 82 may yet become U+20AC, but E0 80 is overlong and ED A0 a surrogate whatever
  // follows, so those two are Invalid even at the end of the text.
  const Case cases[] = {
      {"a", Sequence::Kind::Valid, U'a', 1},
      {"\xC3\xA9", Sequence::Kind::Valid, 0xE9, 2},
      {"\xE2\x82\xAC", Sequence::Kind::Valid, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", Sequence::Kind::Valid, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", Sequence::Kind::Valid, 0x10FFFF, 4},
      {"\xE2\x82", Sequence::Kind::Truncated, 0, 1},
      {"\xF0\x9F\x98", Sequence::Kind::Truncated, 0, 1},
      {"\xC0\xAF", Sequence::Kind::Invalid, 0, 1},          // overlong
      {"\xE0\x80", Sequence::Kind::Invalid, 0, 1},          // overlong, seen before the end
      {"\xED\xA0\x80", Sequence::Kind::Invalid, 0, 1},      // surrogate
      {"\xED\xA0", Sequence::Kind::Invalid, 0, 1},          // surrogate, cut short
      {"\xF4\x90\x80\x80", Sequence::Kind::Invalid, 0, 1},  // past U+10FFFF
      {"\x80", Sequence::Kind::Invalid, 0, 1},
      {"\xFF", Sequence::Kind::Invalid, 0, 1},
      {"\xC3(", Sequence::Kind::Invalid, 0, 1},
  };
  for (const auto& c : cases) {
    const Sequence q = bf::utf8::decode(c.text, 0);
    EXPECT_EQ(q.kind, c.kind) << c.text;
    EXPECT_EQ(q.width, c.width) << c.text;
    // The rune is compared for valid rows only; the 0 in the other rows is a filler.
    if (c.kind == Sequence::Kind::Valid) {
      EXPECT_EQ(q.rune, c.rune) << c.text;
    }
  }
}

TEST(Utf8, SanitizeReplacesEachBadByteAndKeepsTheRest) {
  EXPECT_EQ(bf::utf8::sanitize("plain"), "plain");
  EXPECT_EQ(bf::utf8::sanitize("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(bf::utf8::sanitize("a\xFFz"), "a\xEF\xBF\xBDz");
  // Both bytes of the cut-off sequence are replaced separately, giving two U+FFFD, not one for the
  // whole.
  EXPECT_EQ(bf::utf8::sanitize("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(bf::utf8::sanitize("\xED\xA0\x80!"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_TRUE(bf::utf8::isValid("\xF0\x9F\x98\x80 ok"));
  EXPECT_FALSE(bf::utf8::isValid("ok \xF0\x9F\x98"));
}

TEST(Utf8, AppendEncodesAndRefusesWhatIsNoCharacter) {
  std::string out;
  for (char32_t r : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
    bf::utf8::append(out, r);
  }
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::string bad;
  // A surrogate and the first value past U+10FFFF are each written as U+FFFD instead of being
  // dropped.
  bf::utf8::append(bad, 0xD800);
  bf::utf8::append(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(bf::hexDigitValue('0'), 0);
  EXPECT_EQ(bf::hexDigitValue('9'), 9);
  EXPECT_EQ(bf::hexDigitValue('a'), 10);
  EXPECT_EQ(bf::hexDigitValue('F'), 15);
  // Non-digits give -1, since 0 is already the value of a real digit.
  EXPECT_EQ(bf::hexDigitValue('g'), -1);
  EXPECT_EQ(bf::hexDigitValue('%'), -1);
}

}  // namespace
