#include "core/live_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace bf;

// A cache that is never started reads nothing from a cluster; its shared answers work.
TEST(SharedAnswer, BuiltOnceWhileHeldAndAgainAfter) {
  core::LiveCache cache(nullptr, nullptr);
  int builds = 0;
  auto build = [&](const std::string& text) {
    return [&builds, text](size_t) {
      builds++;
      return text;
    };
  };
  auto a = cache.sharedAnswer("k1", build("one"));
  auto b = cache.sharedAnswer("k1", build("other"));
  EXPECT_EQ(a, b);  // same key while the first is still held: taken, not built
  EXPECT_EQ(*b, "one");
  EXPECT_EQ(builds, 1);
  auto c = cache.sharedAnswer("k2", build("two"));
  EXPECT_EQ(*c, "two");
  EXPECT_EQ(builds, 2);
  // Kept only while held: once every holder let go, the same key is built again.
  a.reset();
  b.reset();
  c.reset();
  size_t hint = 0;
  auto d = cache.sharedAnswer("k2", [&](size_t h) {
    hint = h;
    return std::string("again");
  });
  EXPECT_EQ(*d, "again");
  EXPECT_EQ(hint, 3u);  // the size of the last answer built
}

TEST(SharedAnswer, RequestsThatMeetShareOneBuild) {
  core::LiveCache cache(nullptr, nullptr);
  std::atomic<int> builds{0}, waiting{0};
  std::vector<core::LiveCache::Answer> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] {
      waiting++;
      got[i] = cache.sharedAnswer("k", [&](size_t) {
        builds++;
        // Hold the build until every caller has asked (they wait for this build).
        while (waiting.load() < static_cast<int>(got.size())) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("rows");
      });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : got) EXPECT_EQ(a, got[0]);
  EXPECT_EQ(builds.load(), 1);
}
