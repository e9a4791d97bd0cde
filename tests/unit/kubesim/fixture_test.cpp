/*
 * Checks how fixture text becomes objects and settings: first relative times on their own, then
 * the YAML parser. Tables of input and expected result cover the many small forms, and each
 * failure prints its input so the row can be found. Larger fixtures check the nested objects and
 * the sections beside them. The last test turns to refused input, where the error text matters as
 * much as the refusal.
 */
#include "core/fixture.h"

#include <gtest/gtest.h>

#include "platform/base/duration.h"

namespace bf::kubesim {
namespace {

TEST(RelativeTime, Forms) {
  struct Case {
    const char* text;
    std::optional<int64_t> offset;
  };
  // Offsets are in seconds, so "-1h30m" is -(3600 + 1800) = -5400. Anything but "now" needs a
  // sign, digits and a known unit; nullopt marks text that is not a relative time, which includes
  // an absolute timestamp.
  for (const Case& c : std::initializer_list<Case>{
           {"now", 0},
           {"-25h", -90000},
           {"-90s", -90},
           {"-3d", -259200},
           {"-1h30m", -5400},
           {"+5m", 300},
           {"25h", std::nullopt},
           {"-h", std::nullopt},
           {"-5", std::nullopt},
           {"-5w", std::nullopt},
           {"2024-05-01T10:00:00Z", std::nullopt},
       }) {
    EXPECT_EQ(parseRelativeTime(c.text), c.offset) << c.text;
  }
}

TEST(RelativeTime, OnlyTimeFieldsAreRewritten) {
  // The name holds the same "-1h" as the timestamp, so a rewrite that looked only at values would
  // be caught. The "now" sits inside a list to check that the walk goes through arrays too.
  auto v = json::parse(R"({"metadata":{"creationTimestamp":"-1h","name":"-1h"},
    "status":{"containerStatuses":[{"state":{"running":{"startedAt":"now"}}}],
              "startTime":"2024-05-01T10:00:00Z"}})");
  ASSERT_TRUE(v);
  resolveRelativeTimes(*v, 1'700'000'000);
  EXPECT_EQ((*v)["metadata"]["creationTimestamp"].asString(), formatRFC3339(1'700'000'000 - 3600));
  EXPECT_EQ((*v)["metadata"]["name"].asString(), "-1h");
  EXPECT_EQ(
      (*v)["status"]["containerStatuses"].asArray()[0]["state"]["running"]["startedAt"].asString(),
      formatRFC3339(1'700'000'000));
  // An absolute time in a time field is left as written.
  EXPECT_EQ((*v)["status"]["startTime"].asString(), "2024-05-01T10:00:00Z");
}

TEST(Fixture, ScalarsKeepTheirYamlTypes) {
  // Quoting decides the type: "True" and "007" must stay strings, while the bare true, 3 and 0.5
  // become a boolean and numbers, and ~ becomes null.
  auto fx = parseFixture(R"(
objects:
- kind: Pod
  metadata: {name: p}
  status:
    conditions: [{type: Ready, status: "True"}]
    containerStatuses: [{ready: true, restartCount: 3, name: "007", message: ~, ratio: 0.5}]
)");
  ASSERT_TRUE(fx) << fx.error().text;
  ASSERT_EQ(fx->objects.size(), 1u);
  // The dump lists members alphabetically, not in input order, so status comes before type here.
  EXPECT_EQ(
      fx->objects[0]["status"].dump(),
      R"({"conditions":[{"status":"True","type":"Ready"}],"containerStatuses":[{"message":null,"name":"007","ratio":0.5,"ready":true,"restartCount":3}]})");
}

TEST(Fixture, PlainScalarTable) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  // A scalar becomes a number only if the whole text is one: "1e3" does, "1e" and "100m" stay
  // strings. The twenty-digit value does not fit 64 bits and stays a string, which keeps its
  // digits. "yes" is not a boolean here, though older YAML rules make it one.
  for (const Case& c : std::initializer_list<Case>{
           {"3", "3"},
           {"+3", "3"},
           {"-12", "-12"},
           {"0.5", "0.5"},
           {".5", "0.5"},
           {"1e3", "1000"},
           {"2.", "2"},
           {"1e", "\"1e\""},
           {"100m", "\"100m\""},
           {"-", "\"-\""},
           {".", "\".\""},
           {"true", "true"},
           {"False", "false"},
           {"null", "null"},
           {"yes", "\"yes\""},
           {"'3'", "\"3\""},
           {"\"true\"", "\"true\""},
           {"99999999999999999999", "\"99999999999999999999\""},
       }) {
    // The case text is spliced in unescaped, so its own quotes reach the YAML parser.
    auto fx =
        parseFixture(std::string("objects: [{kind: ConfigMap, metadata: {name: c}, data: {v: ") +
                     c.yaml + "}}]");
    ASSERT_TRUE(fx) << c.yaml << ": " << fx.error().text;
    EXPECT_EQ(fx->objects[0]["data"]["v"].dump(), c.json) << c.yaml;
  }
}

TEST(Fixture, SideSections) {
  // In this raw string the \n of the log is two characters; the YAML double quotes turn it into a
  // line break.
  auto fx = parseFixture(R"(
objects: []
nodeSummaries:
  n1: {usedBytes: 10, availableBytes: 90, capacityBytes: 100}
  n2: {fail: 500}
  n3: {delayMs: 5000}
logs:
  "ns/pod/c": "hello\n"
faults:
- {path: "/api/v1/pods", status: 500, method: GET, message: boom}
- {path: "/apis/*", delayMs: 200}
)");
  ASSERT_TRUE(fx) << fx.error().text;
  EXPECT_EQ(fx->nodeSummaries["n1"].capacityBytes, 100);
  EXPECT_EQ(fx->nodeSummaries["n2"].fail, 500);
  EXPECT_EQ(fx->nodeSummaries["n3"].delayMs, 5000);
  EXPECT_EQ(fx->logs["ns/pod/c"], "hello\n");
  ASSERT_EQ(fx->faults.size(), 2u);
  // A fault with a method matches that method only, and a path without a star must match in full.
  // The second fault names no method, so POST matches, and its trailing star accepts whatever
  // follows "/apis/".
  EXPECT_TRUE(fx->faults[0].matches("GET", "/api/v1/pods"));
  EXPECT_FALSE(fx->faults[0].matches("DELETE", "/api/v1/pods"));
  EXPECT_FALSE(fx->faults[0].matches("GET", "/api/v1/pods/x"));
  EXPECT_TRUE(fx->faults[1].matches("POST", "/apis/apps/v1"));
  EXPECT_FALSE(fx->faults[1].matches("GET", "/api/v1"));
}

TEST(Fixture, BadInputIsNamed) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Each row expects only a fragment of the message, so the wording around it may change.
  for (const Case& c : std::initializer_list<Case>{
           {"objects: [", "not valid YAML"},
           {"- a\n- b\n", "must be a mapping"},
           {"objects: {}", "objects must be a list"},
           {"object: []", "unknown top-level section \"object\""},
           {"logs: {\"pod/c\": x}", "namespace/pod/container"},
           {"faults: [{status: 500}]", "needs a path"},
           {"faults: [{path: /x, status: 42}]", "status must be 0 or an HTTP status"},
           {"nodeSummaries: {n: {usedBytes: lots}}", "usedBytes must be an integer"},
       }) {
    auto fx = parseFixture(c.yaml);
    ASSERT_FALSE(fx) << c.yaml;
    EXPECT_NE(fx.error().text.find(c.error), std::string::npos) << fx.error().text;
  }
  auto missing = loadFixture("/nonexistent/fixture.yaml");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("/nonexistent/fixture.yaml"), std::string::npos);
}

}  // namespace
}  // namespace bf::kubesim
