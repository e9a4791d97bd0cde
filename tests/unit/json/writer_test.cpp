/*
 * Pins the exact text the JSON writer produces by comparing it with literal strings. Two small
 * wrappers turn the append-style functions for strings and numbers into ones that return a fresh
 * string, so tables of input and expected output can drive them. The other tests chain calls on a
 * Writer, where a key goes in before its value, and read the finished text through str() or
 * take().
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bf::json {
namespace {

std::string encodeString(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string num(double v) {
  std::string out;
  appendNumber(out, v);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // Input and expectation carry their own length, because one row starts with a NUL byte that
    // would end a C string at once.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<img onerror=x>&amp;", R"("\u003cimg onerror=x\u003e\u0026amp;")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character for JSON
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Each byte that is not part of a valid sequence becomes one U+FFFD.
      {"a\xffz", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut-off sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(encodeString(c.in), c.want) << c.in;
}

TEST(JsonWriter, NumberForms) {
  struct Case {
    double in;
    const char* want;
  };
  // Small values change to exponent form between 1e-06 and 1e-07, large ones between 1e20 and
  // 1e21. NaN and the infinities have no JSON form and become null.
  const Case cases[] = {
      {2.5, "2.5"},
      {1, "1"},
      {0.4, "0.4"},
      {0, "0"},
      {-0.0, "-0"},
      {1e-07, "1e-07"},
      {1e-06, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789, "123456789"},
      {-1.5e-10, "-1.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.want;
}

TEST(JsonWriter, ContainersAreCompactAndOrdered) {
  Writer w;
  // Members keep call order, so "z" stays ahead of "a". The flag on stringList turns an empty list
  // into null instead of [], and has no effect once the list holds an item. The extreme integers
  // would lose digits if they went through a double.
  w.beginObject()
      .member("z", "last-first")
      .member("a", int64_t{1})
      .member("neg", INT64_MIN)
      .key("max")
      .integer(INT64_MAX)
      .key("u")
      .uinteger(UINT64_MAX)
      .member("ok", true)
      .member("f", 2.5)
      .key("none")
      .null()
      .key("empty")
      .stringList({})
      .key("nil")
      .stringList({}, true)
      .key("kept")
      .stringList({"x"}, true)
      .key("nested")
      .beginArray()
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .integer(3)
      .beginObject()
      .key("k")
      .beginArray()
      .string("<")
      .endArray()
      .endObject()
      .endArray()
      .key("raw")
      .raw(R"({"pre":"encoded"})")
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"z":"last-first","a":1,"neg":-9223372036854775808,"max":9223372036854775807,)"
            R"("u":18446744073709551615,"ok":true,"f":2.5,"none":null,"empty":[],"nil":null,)"
            R"("kept":["x"],"nested":[{},[],3,{"k":["\u003c"]}],"raw":{"pre":"encoded"}})");
}

TEST(JsonWriter, TopLevelScalarsAndKeysAreEscaped) {
  Writer a;
  a.string("a&b");
  EXPECT_EQ(a.take(), R"("a\u0026b")");
  Writer b;
  b.beginObject().member("<k>", int32_t{7}).endObject();
  EXPECT_EQ(b.str(), R"({"\u003ck\u003e":7})");
}

}  // namespace
}  // namespace bf::json
