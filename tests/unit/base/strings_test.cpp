/*
 * Covers the text helpers: trimming and splitting, Go-style quoting, URL escaping with its
 * inverse, and strict decimal parsing. The functions are called directly with no shared setup.
 * Much of the input is raw bytes, because the rules differ between ASCII, valid UTF-8 and bytes
 * that are not UTF-8.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

#include "platform/base/decimal.h"

namespace bf {
namespace {

TEST(Strings, TrimSplitJoinAndCase) {
  EXPECT_EQ(trimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  // Empty pieces are kept, and an empty input yields one empty piece, not an empty list. An empty
  // separator splits by UTF-8 character, so the two bytes of \xC3\xA9 stay together.
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split("a\xC3\xA9", ""), (std::vector<std::string>{"a", "\xC3\xA9"}));
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_TRUE(startsWith("/api/pod/x", "/api/pod/"));
  EXPECT_FALSE(startsWith("/api", "/api/"));
  EXPECT_TRUE(endsWith("file.yaml", ".yaml"));
  // The suffix is longer than the text, so the length must be compared before the bytes.
  EXPECT_FALSE(endsWith("a", "ba"));
  EXPECT_EQ(toLower("MiXeD-123\xC3\x89"), "mixed-123\xC3\x89");  // bytes past ASCII untouched
}

TEST(Strings, QuoteGoMatchesPercentQ) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/home/u/.kube/config", R"("/home/u/.kube/config")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong encoding is invalid
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate is invalid
      {"\xC2\x85", R"("\u0085")"},            // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.in), c.want) << c.in;
}

TEST(Strings, UrlEscaping) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  // The set $&+:=@ stays as it is in a path but is escaped in a query, where + stands for a space.
  // The characters / ; , ? are escaped in both.
  const Case cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe", "a%2Fb%3Bc%2Cd%3Fe"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"100%#", "100%25%23", "100%25%23"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlEscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(urlEscapeQuery(c.in), c.query) << c.in;
    // Each form goes back through its own decoder; "a+b" would keep its plus under urlUnescape.
    EXPECT_EQ(urlUnescape(c.path), c.in);
    EXPECT_EQ(urlUnescapeQuery(c.query), c.in);
  }
}

TEST(Strings, UnescapeKeepsMalformedEscapesAndPlus) {
  EXPECT_EQ(urlUnescape("a+b%2b"), "a+b+");
  EXPECT_EQ(urlUnescapeQuery("a+b%2b"), "a b+");
  // "zz" is not hex and "%4" is one digit short, so both stay as written and no error is raised.
  EXPECT_EQ(urlUnescape("%zz%4"), "%zz%4");
  EXPECT_EQ(urlUnescape("%"), "%");
  // %00 decodes to a real NUL byte, so the expected string is given its length of 2.
  EXPECT_EQ(urlUnescape("%00x"), std::string("\0x", 2));
}

TEST(Strings, ParseDecimal) {
  const std::pair<const char*, int64_t> good[] = {{"9102", 9102}, {"+7", 7}, {"-3", -3}};
  for (const auto& [in, want] : good) {
    int64_t v = 0;
    EXPECT_TRUE(parseDecimal(in, &v)) << in;
    EXPECT_EQ(v, want) << in;
  }
  // The whole text must be a number: spaces, hex and exponents are refused. Twenty nines exceed
  // int64 and fail instead of wrapping.
  for (const char* bad : {"", "+", " 1", "1 ", "0x10", "1e3", "99999999999999999999"}) {
    int64_t v = 0;
    EXPECT_FALSE(parseDecimal(bad, &v)) << bad;
  }
}

}  // namespace
}  // namespace bf
