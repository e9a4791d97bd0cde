/*
 * Pins down how JSON text becomes a Value and how a Value is written back. The parse tests check
 * kinds, number limits, string escapes and the exact wording of errors, and the dump tests compare
 * whole output strings. The last tests cover parseObject, which insists on an object at the top,
 * and the copy and conversion rules of Value itself. Failures come back as results with a text, so
 * each test checks ok() before it uses the value.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

namespace bf::json {
namespace {

TEST(JsonParse, BuildsTheDocument) {
  auto v = parse(R"( {"name":"web-1","n":42,"big":9223372036854775808,"neg":-9223372036854775808,
                     "f":2.5,"e":1e3,"ok":true,"off":false,"none":null,
                     "list":[1,"two",[],{}],"obj":{"k":"v"},"esc":"a\u00e9\ud83d\ude00\n\/"} )");
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_TRUE(v->isObject());
  EXPECT_EQ((*v)["name"].asString(), "web-1");
  EXPECT_EQ((*v)["n"].kind(), Value::Kind::Int);
  EXPECT_EQ((*v)["n"].asInt(), 42);
  // 9223372036854775808 is one more than the largest int64 and turns into a double, while its
  // negative is exactly INT64_MIN and stays an integer.
  EXPECT_EQ((*v)["big"].kind(), Value::Kind::Double);  // past int64
  EXPECT_DOUBLE_EQ((*v)["big"].asDouble(), 9223372036854775808.0);
  EXPECT_EQ((*v)["neg"].kind(), Value::Kind::Int);
  EXPECT_EQ((*v)["neg"].asInt(), INT64_MIN);
  EXPECT_EQ((*v)["f"].kind(), Value::Kind::Double);
  // An exponent makes the number a double even when its value is whole; asInt still gives 1000.
  EXPECT_EQ((*v)["e"].kind(), Value::Kind::Double);
  EXPECT_EQ((*v)["e"].asInt(), 1000);
  EXPECT_TRUE((*v)["ok"].asBool());
  EXPECT_TRUE((*v)["off"].isBool());
  EXPECT_TRUE((*v)["none"].isNull());
  // A key with null and a missing key both read as null, so only has can tell them apart.
  EXPECT_TRUE((*v).has("none"));
  EXPECT_FALSE((*v).has("absent"));
  EXPECT_TRUE((*v)["absent"].isNull());
  ASSERT_EQ((*v)["list"].asArray().size(), 4u);
  EXPECT_EQ((*v)["list"].asArray()[1].asString(), "two");
  EXPECT_EQ((*v)["obj"]["k"].asString(), "v");
  EXPECT_EQ((*v)["esc"].asString(), "a\xC3\xA9\xF0\x9F\x98\x80\n/");
  // Lenient accessors give zero values for other kinds.
  EXPECT_EQ((*v)["name"].asInt(), 0);
  EXPECT_EQ((*v)["n"].asString(), "");
  EXPECT_TRUE((*v)["name"].asArray().empty());
  // Indexing something that is not an object also gives null, so lookups can be chained without
  // checks in between.
  EXPECT_TRUE((*v)["name"]["x"].isNull());
}

TEST(JsonParse, DumpWritesSortedKeysUnderWireRules) {
  auto v = parse(R"({"b":[1,2.5,null],"a":"<x>","c":{"z":true,"y":1e-7}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"a":"\u003cx\u003e","b":[1,2.5,null],"c":{"y":1e-07,"z":true}})");
}

TEST(JsonParse, DuplicateKeysLastWins) {
  auto v = parse(R"({"a":1,"a":2,"b":{"x":1},"b":{"y":2}})");
  ASSERT_TRUE(v.ok());
  // The later "b" replaces the earlier object as a whole; the two are not merged, so "x" is gone.
  EXPECT_EQ(v->dump(), R"({"a":2,"b":{"y":2}})");
}

TEST(JsonParse, AcceptsWhatStrictParsersRefuse) {
  // Invalid UTF-8 inside a string becomes U+FFFD rather than failing the request.
  auto a = parse(
      "{\"s\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(a.ok()) << a.error().text;
  // The literals here and in the input are split before the b because a hex escape takes every hex
  // digit that follows, and b is one.
  EXPECT_EQ((*a)["s"].asString(),
            "a\xEF\xBF\xBD"
            "b");
  // Integers past 64 bits are kept as doubles.
  auto b = parse("[100000000000000000000000, -99999999999999999999]");
  ASSERT_TRUE(b.ok()) << b.error().text;
  EXPECT_DOUBLE_EQ(b->asArray()[0].asDouble(), 1e23);
  EXPECT_DOUBLE_EQ(b->asArray()[1].asDouble(), -1e20);
  // A lone surrogate escape becomes U+FFFD.
  auto c = parse(R"("\ud800x")");
  ASSERT_TRUE(c.ok()) << c.error().text;
  // The ordinary x after the lone surrogate must survive; only the escape itself is replaced.
  EXPECT_EQ(c->asString(), "\xEF\xBF\xBDx");
}

TEST(JsonParse, ErrorsReadLikeGoDecoder) {
  // Input that simply stops gets the same "unexpected end" text wherever it breaks off, so "tru"
  // differs from "trux", which names the wrong character. In "01" the zero is already a complete
  // value, so the 1 counts as trailing data. A stray byte 0xff is shown as the character with that
  // code, in UTF-8. The 2000 open brackets must hit the depth limit before the missing end is
  // noticed.
  struct Case {
    // A std::string and not a pointer, because the depth case builds its input at run time.
    std::string in;
    const char* err;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":"b)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":x}", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"1e400", "number 1e400 is out of range"},
      {std::string(2000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text, c.err) << c.in;
  }
}

// A top-level null counts as an object with no members, so callers can look up keys without a
// special case. Other kinds are refused by name, and syntax errors keep the wording of parse.
TEST(JsonParseObject, NullIsEmptyAndOtherKindsAreNamed) {
  auto n = parseObject("null");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->isObject());
  EXPECT_TRUE(n->asObject().empty());
  auto o = parseObject(R"({"container":"app"})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)["container"].asString(), "app");
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"[]", "expected a JSON object, got array"}, {"\"s\"", "expected a JSON object, got string"},
      {"3", "expected a JSON object, got number"}, {"true", "expected a JSON object, got bool"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = parseObject(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text, c.err);
  }
}

TEST(JsonValue, CopiesDoNotShareMutations) {
  Value a = Object{{"list", Array{1, 2}}};
  Value b = a;
  // Changes a nested array through the copy, so a copy that shared its inner values would show up
  // in a's dump as well.
  b.mutableObject()["list"].mutableArray().emplace_back(3);
  b.mutableObject()["new"] = "x";
  EXPECT_EQ(a.dump(), R"({"list":[1,2]})");
  EXPECT_EQ(b.dump(), R"({"list":[1,2,3],"new":"x"})");
  Value s = "text";
  s.mutableArray().emplace_back(nullptr);  // a non-array turns into an empty array first
  EXPECT_EQ(s.dump(), "[null]");
  // Converting a double drops the fraction, so 1.5 gives 1, and a value far below the range stops
  // at INT64_MIN, where a plain cast would be undefined.
  EXPECT_EQ(Value(1.5).asInt(), 1);
  EXPECT_EQ(Value(-1e300).asInt(), INT64_MIN);
}

}  // namespace
}  // namespace bf::json
