#include "traffic/loadtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace bf::traffic {
namespace {

LoadRequest decode(const char* body) {
  auto q = decodeLoadRequest(*json::parse(body));
  EXPECT_TRUE(q.ok()) << body;
  return q.ok() ? *q : LoadRequest{};
}

TEST(LoadTest, XmlEscape) {
  EXPECT_EQ(xmlEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt;");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");  // one pass: nothing is unescaped
  EXPECT_EQ(xmlEscape("127.0.0.1"), "127.0.0.1");
}

TEST(LoadTest, Bounds) {
  struct Case {
    const char* body;
    int64_t threads, ramp, duration;
  };
  const Case cases[] = {
      {R"({})", 1, 0, 1},
      {R"({"threads":0,"rampSeconds":-5,"durationSeconds":0})", 1, 0, 1},
      {R"({"threads":1000,"rampSeconds":301,"durationSeconds":600})", 500, 300, 300},
      {R"({"threads":20,"rampSeconds":5,"durationSeconds":30})", 20, 5, 30},
  };
  for (const auto& c : cases) {
    auto q = decode(c.body);
    EXPECT_EQ(q.threads, c.threads) << c.body;
    EXPECT_EQ(q.rampSeconds, c.ramp) << c.body;
    EXPECT_EQ(q.durationSeconds, c.duration) << c.body;
  }
  EXPECT_FALSE(decodeLoadRequest(*json::parse(R"({"threads":"many"})")).ok());
}

TEST(LoadTest, MethodAndBody) {
  struct Case {
    const char* body;
    const char* method;
    const char* sent;
    const char* contentType;
  };
  const Case cases[] = {
      {R"({"method":" post ","body":" {\"a\":1} "})", "POST", R"({"a":1})", "application/json"},
      {R"({"method":"put","body":"x","contentType":" text/plain "})", "PUT", "x", "text/plain"},
      {R"({"method":"PATCH","body":"   "})", "PATCH", "", ""},
      {R"({"method":"get","body":"ignored","contentType":"text/plain"})", "GET", "", ""},
      {R"({"method":"DELETE","body":"ignored"})", "DELETE", "", ""},
      {R"({"body":"ignored"})", "GET", "", ""},
      {R"({"method":"purge"})", "PURGE", "", ""},
  };
  for (const auto& c : cases) {
    auto q = decode(c.body);
    EXPECT_EQ(q.method, c.method) << c.body;
    EXPECT_EQ(q.body, c.sent) << c.body;
    EXPECT_EQ(q.contentType, c.contentType) << c.body;
  }
}

TEST(LoadTest, PlanWithoutBody) {
  auto q = decode(R"({"path":"/a?b=1&c=<2>","method":"get","threads":3,"rampSeconds":2,
                      "durationSeconds":9,"scheme":"HTTPS"})");
  std::string plan = buildPlan(q, 41234);
  EXPECT_EQ(plan.rfind(R"(<?xml version="1.0" encoding="UTF-8"?>)", 0), 0u);
  for (const char* want : {
           R"(<jmeterTestPlan version="1.2" properties="5.0" jmeter="5.6">)",
           R"(testname="Brackenfold Load Test")",
           R"(<stringProp name="ThreadGroup.num_threads">3</stringProp>)",
           R"(<stringProp name="ThreadGroup.ramp_time">2</stringProp>)",
           R"(<stringProp name="ThreadGroup.duration">9</stringProp>)",
           R"(<stringProp name="HTTPSampler.domain">127.0.0.1</stringProp>)",
           R"(<stringProp name="HTTPSampler.port">41234</stringProp>)",
           R"(<stringProp name="HTTPSampler.protocol">https</stringProp>)",
           R"(<stringProp name="HTTPSampler.path">/a?b=1&amp;c=&lt;2&gt;</stringProp>)",
           R"(<stringProp name="HTTPSampler.method">GET</stringProp>)",
           R"(<collectionProp name="Arguments.arguments"/>)",
           R"(<hashTree></hashTree>)",
       }) {
    EXPECT_NE(plan.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(plan.find("postBodyRaw"), std::string::npos);
  EXPECT_EQ(plan.find("HeaderManager"), std::string::npos);
  EXPECT_EQ(plan.find("{{"), std::string::npos);
}

TEST(LoadTest, PlanWithBody) {
  // The body is escaped, and placeholders inside it are never replaced.
  auto q = decode(R"({"method":"POST","body":"{\"q\":\"<b> & 'c' {{PORT}}\"}",
                      "contentType":"application/x-\"odd\""})");
  std::string plan = buildPlan(q, 5000);
  for (const char* want : {
           R"(<boolProp name="HTTPSampler.postBodyRaw">true</boolProp>)",
           R"(<stringProp name="Argument.value">{&quot;q&quot;:&quot;&lt;b&gt; &amp; &apos;c&apos; {{PORT}}&quot;}</stringProp>)",
           R"(<stringProp name="Argument.metadata">=</stringProp>)",
           R"(testname="HTTP Headers")",
           R"(<stringProp name="Header.name">Content-Type</stringProp>)",
           R"(<stringProp name="Header.value">application/x-&quot;odd&quot;</stringProp>)",
       }) {
    EXPECT_NE(plan.find(want), std::string::npos) << want;
  }
  EXPECT_LT(plan.find("postBodyRaw"), plan.find("HTTPSampler.domain"));
}

TEST(LoadTest, JMeterLiterals) {
  // What JMeter's function engine turns each written text back into is the stand-in's
  // business (tests/integration/stand-ins/jmeter); here, the written forms.
  const std::pair<const char*, const char*> cases[] = {
      {"/plain/path?a=1,b=2", "/plain/path?a=1,b=2"},
      {R"(/back\slash)", R"(/back\slash)"},  // no "$": JMeter keeps it as written
      {"/ready${__javaScript(1)}", "/ready${__char(36)}{__javaScript(1)}"},
      {"$${x}", "${__char(36)}${__char(36)}{x}"},
      {R"(/a\b$c)", R"(/a\\b${__char(36)}c)"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(jmeterLiteral(in), want) << in;
}

TEST(LoadTest, PlanCarriesNoLiveFunctionAndFollowsNoRedirect) {
  auto q = decode(R"({"path":"/r${__groovy(new File('x').text)}","method":"put${__P(m)}",
                      "body":"${__javaScript(1)}","contentType":"text/${__time()}"})");
  std::string plan = buildPlan(q, 5000);
  // Every "${" the plan holds is the one that yields "$".
  size_t at = 0, live = 0;
  while ((at = plan.find("${", at)) != std::string::npos) {
    live += plan.compare(at, 13, "${__char(36)}") != 0;
    at += 2;
  }
  EXPECT_EQ(live, 0u) << plan;
  EXPECT_NE(plan.find(R"(<boolProp name="HTTPSampler.follow_redirects">false</boolProp>)"),
            std::string::npos);
}

TEST(LoadTest, RunDirUnderTmpdir) {
  std::string base = ::testing::TempDir() + "bf-tmpdir-test";
  std::filesystem::create_directories(base);
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", base.c_str(), 1);
  auto dir = makeRunDir();
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  EXPECT_EQ(dir->rfind(base + "/brackenfold-jmeter-", 0), 0u) << *dir;
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace bf::traffic
