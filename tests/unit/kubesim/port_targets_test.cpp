/*
 * Parses portForwards entries from YAML, hands the fixture to an ApiServer, sets the app address
 * that the target "app" stands for, and then checks which address each namespace, pod and port
 * resolves to.
 */
#include <gtest/gtest.h>

#include "core/api.h"
#include "core/fixture.h"

namespace bf::kubesim {
namespace {

TEST(PortTargets, FixtureAndResolution) {
  auto fx = parseFixture(R"(
portForwards:
- {pod: "shop/*", port: 0, target: app}
- {pod: "shop/web-*", port: 8080, target: "127.0.0.1:9000"}
- {pod: "data/db-0", port: 5432, target: "127.0.0.1:9001"}
)");
  ASSERT_TRUE(fx.ok()) << fx.error().text;
  ASSERT_EQ(fx->portForwards.size(), 3u);
  ApiServer api(1, 1700000000);
  ASSERT_TRUE(api.addFixture(std::move(*fx)).ok());
  api.setAppAddress("127.0.0.1:7777");
  EXPECT_EQ(api.resolvePort("shop", "web-1", 8080), "127.0.0.1:9000");  // the later entry wins
  EXPECT_EQ(api.resolvePort("shop", "web-1", 9090), "127.0.0.1:7777");  // any port: the app
  EXPECT_EQ(api.resolvePort("shop", "cart", 80), "127.0.0.1:7777");
  EXPECT_EQ(api.resolvePort("data", "db-0", 5432), "127.0.0.1:9001");
  // The entry names db-0 exactly, and a lookup that matches nothing gives an empty string.
  EXPECT_EQ(api.resolvePort("data", "db-1", 5432), "");
  EXPECT_EQ(api.resolvePort("shopping", "web-1", 8080), "");  // "shop/*" is no prefix of it
}

TEST(PortTargets, Refusals) {
  // In turn: a map where a list is needed, a pod pattern without a slash, a port above 65535, and
  // an entry with no target.
  for (const char* bad : {
           "portForwards: {pod: x}",
           "portForwards:\n- {pod: shop, port: 80, target: app}",
           "portForwards:\n- {pod: shop/web, port: 70000, target: app}",
           "portForwards:\n- {pod: shop/web, port: 80}",
       }) {
    EXPECT_FALSE(parseFixture(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace bf::kubesim
