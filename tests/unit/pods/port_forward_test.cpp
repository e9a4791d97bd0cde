#include "pods/port_forward.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

namespace bf::pods {
namespace {

TEST(PortForward, StartBodyChecks) {
  struct Case {
    std::string body;
    std::string err;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"namespace":"default","pod":"web-1","podPort":80})", ""},
      {R"({"namespace":"default","pod":"web-1","podPort":80,"localPort":8080,"x":1})", ""},
      {R"({"namespace":"default","pod":"web-1","podPort":0})", kPfRequired},
      {R"({"namespace":"default","podPort":80})", kPfRequired},
      {R"({"pod":"web-1","podPort":80})", kPfRequired},
      {R"(null)", kPfRequired},
      {R"({"namespace":"default","pod":"--address=0.0.0.0","podPort":80})",
       "invalid pod name \"--address=0.0.0.0\": must not begin with \"-\""},
      {R"({"namespace":"d","pod":"p","podPort":65535,"localPort":65535})", ""},
      {R"({"namespace":"d","pod":"p","podPort":80,"localPort":1})", ""},
      {R"({"namespace":"d","pod":"p","podPort":65536})", "podPort must be between 1 and 65535"},
      {R"({"namespace":"d","pod":"p","podPort":9223372036854775807})",
       "podPort must be between 1 and 65535"},
      {R"({"namespace":"d","pod":"p","podPort":80,"localPort":99999})",
       "localPort must be between 1 and 65535, or 0 to pick a free one"},
      {R"({"namespace":"d","pod":"p","podPort":80,"localPort":-1})",
       "localPort must be between 1 and 65535, or 0 to pick a free one"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.body);
    ASSERT_TRUE(v.ok()) << c.body;
    auto s = decodePfStart(*v);
    ASSERT_TRUE(s.ok()) << c.body;
    EXPECT_EQ(checkPfStart(*s), c.err) << c.body;
  }
  for (const char* bad : {R"({"namespace":"d","pod":"p","podPort":"80"})",
                          R"({"namespace":"d","pod":"p","podPort":80.5})",
                          R"({"namespace":1,"pod":"p","podPort":80})", R"([1])"}) {
    auto v = json::parse(bad);
    ASSERT_TRUE(v.ok()) << bad;
    EXPECT_FALSE(decodePfStart(*v).ok()) << bad;
  }
}

TEST(PortForward, ArgumentsAndId) {
  EXPECT_EQ(portForwardArgs("shop", "web-1", 80, 8080),
            (std::vector<std::string>{"port-forward", "--address", "127.0.0.1", "-n", "shop",
                                      "web-1", "8080:80"}));
  EXPECT_EQ(pfId(1714560000123456789, 40123), "pf-1714560000123456789-40123");
}

TEST(PortForward, LocalTimeStamps) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", "2024-05-01T10:00:00Z"},
      {"Europe/Berlin", "2024-05-01T12:00:00+02:00"},
      {"America/St_Johns", "2024-05-01T07:30:00-02:30"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(localRFC3339(1714557600), c.want) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PortForward, ListOldestFirst) {
  auto entry = [](std::string id, std::string started) {
    auto e = std::make_shared<core::PfEntry>();
    e->ID = std::move(id);
    e->Namespace = "default";
    e->Pod = "web-1";
    e->PodPort = 80;
    e->LocalPort = 8080;
    e->Started = std::move(started);
    return e;
  };
  EXPECT_EQ(encodePfList({}), "[]");
  auto got =
      encodePfList({entry("pf-3", "2024-05-01T10:00:03Z"), entry("pf-1", "2024-05-01T10:00:01Z"),
                    entry("pf-2", "2024-05-01T10:00:02Z")});
  std::regex ids("\"id\":\"(pf-[0-9])\"");
      std::string order;
  for (auto it = std::sregex_iterator(got.begin(), got.end(), ids); it != std::sregex_iterator();
       ++it) {
    order += (*it)[1].str() + " ";
  }
  EXPECT_EQ(order, "pf-1 pf-2 pf-3 ");
  EXPECT_EQ(encodePfList({entry("pf-1", "2024-05-01T10:00:01Z")}),
            R"([{"id":"pf-1","namespace":"default","pod":"web-1","podPort":80,"localPort":8080,)"
            R"("started":"2024-05-01T10:00:01Z"}])");
}

TEST(PortForward, FreePortIsBindable) {
  auto p = freePort();
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_GT(*p, 0);
  EXPECT_LT(*p, 65536);
}

}  // namespace
}  // namespace bf::pods
