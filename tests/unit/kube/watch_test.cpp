// The pieces of the list-then-watch loop that judge outside input: event lines, list
// pages, the line splitter's bound, and the back-off's range.
#include "platform/kube/watch.h"

#include <gtest/gtest.h>

namespace bf::kube {
namespace {

TEST(WatchEvents, DecodeEachTypeAndRefuseBadShapes) {
  // The null pointer carries no object; its type alone tells the decoder what to expect inside
  // "object".
  auto added = decodeWatchEvent(
      R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"p","namespace":"n",)"
      R"("resourceVersion":"17"},"status":{"phase":"Running"}}})",
      static_cast<Pod*>(nullptr));
  ASSERT_TRUE(added.ok()) << added.error().text;
  EXPECT_EQ(added->type, "ADDED");
  EXPECT_EQ(added->object.meta.name, "p");
  EXPECT_EQ(added->resourceVersion, "17");
  EXPECT_EQ(added->object.phase, "Running");

  auto bookmark = decodeWatchEvent(
      R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{"resourceVersion":"99"}}})",
      static_cast<Pod*>(nullptr));
  ASSERT_TRUE(bookmark.ok()) << bookmark.error().text;
  // A bookmark carries only a version to resume from, so the missing name is accepted here, while
  // the same gap in an ADDED event is refused below.
  EXPECT_EQ(bookmark->resourceVersion, "99");

  auto expired = decodeWatchEvent(
      R"({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old",)"
      R"("reason":"Expired","code":410}})",
      static_cast<Node*>(nullptr));
  // An ERROR event decodes successfully although its object is a Status and not the requested
  // Node. The caller has to look at the code; 410 means the requested version is too old and a new
  // list is needed.
  ASSERT_TRUE(expired.ok()) << expired.error().text;
  EXPECT_EQ(expired->code, 410);
  EXPECT_EQ(expired->reason, "Expired");
  EXPECT_EQ(expired->message, "too old");

  // What a broken or strange server may send: each is an error, never a crash.
  for (const char* bad : {
           "<html><body>502 Bad Gateway</body></html>",
           R"({"type":"ADDED","object":{"metadata":{"name":"p","resourceVersion":"1"})",  // cut
           R"({"type":"ADDED"})",
           R"({"type":"ADDED","object":[1,2]})",
           R"({"type":"ADDED","object":{"metadata":{"resourceVersion":"1"}}})",  // no name
           R"({"type":"MODIFIED","object":{"metadata":{"name":"p"}}})",  // no version
           R"({"type":"RENAMED","object":{"metadata":{"name":"p","resourceVersion":"1"}}})",
           R"({"object":{"metadata":{"name":"p","resourceVersion":"1"}},"type":"ADDED"})",
           R"([])",
           "",
       }) {
    // The case with "object" before "type" holds nothing but valid JSON and is still refused, so
    // the decoder depends on the type coming first.
    EXPECT_FALSE(decodeWatchEvent(bad, static_cast<Pod*>(nullptr)).ok()) << bad;
  }
}

TEST(WatchEvents, ListPagesCarryVersionAndContinue) {
  auto page = decodeListPage(
      R"({"kind":"JobList","metadata":{"resourceVersion":"40","continue":"7.2",)"
      R"("remainingItemCount":3},"items":[{"metadata":{"name":"a","namespace":"x"}}]})",
      static_cast<Job*>(nullptr));
  ASSERT_TRUE(page.ok()) << page.error().text;
  EXPECT_EQ(page->resourceVersion, "40");
  // A continue token means more pages follow; it is handed on as text, exactly as received.
  EXPECT_EQ(page->continueToken, "7.2");
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].meta.name, "a");
  for (const char* bad : {"<html></html>", R"({"kind":"Status","code":500})", "[]"}) {
    EXPECT_FALSE(decodeListPage(bad, static_cast<Job*>(nullptr)).ok()) << bad;
  }
}

TEST(LineSplitter, JoinsPiecesAndBoundsALine) {
  LineSplitter s(10);
  std::vector<std::string> lines;
  auto take = [&](std::string_view l) {
    // The view is copied into a string because it need not stay valid once the callback returns.
    lines.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(s.feed("ab", take));
  // The held "ab" is completed to "abc", "de" is passed on, the empty line is dropped, and "f"
  // waits for the next piece.
  EXPECT_TRUE(s.feed("c\nde\n\nf", take));
  EXPECT_TRUE(s.feed("g\n", take));
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "fg"}));
  // A line that keeps growing stops the stream instead of memory.
  EXPECT_FALSE(s.feed("0123456789ab", take));
  // Twelve bytes without a newline exceed the limit of 10. The flag tells this stop apart from one
  // requested by the sink, since feed returns false for both.
  EXPECT_TRUE(s.overflowed());
  // The sink may stop it too.
  LineSplitter t(100);
  int seen = 0;
  // The sink accepts "a" and refuses "b", so "c" is never delivered although it was in the same
  // piece.
  EXPECT_FALSE(t.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(Backoff, GrowsToTheCapWithJitter) {
  using std::chrono::milliseconds;
  const milliseconds base(250), cap(8000);
  struct Case {
    int attempt;
    int64_t lo, hi;
  };
  // The full delay is base x 2^attempt up to the cap, and jitter picks between half of it and all
  // of it. Attempt 3 gives 250 x 8 = 2000, hence 1000 to 2000. Attempt 40 would be far past the
  // cap, so it must stay within 4000 to 8000 without overflowing.
  for (const Case& c : std::initializer_list<Case>{
           {0, 125, 250}, {1, 250, 500}, {3, 1000, 2000}, {5, 4000, 8000}, {40, 4000, 8000}}) {
    // Zero and the largest 64-bit value are the ends of the random input, where a range error
    // would show first.
    for (uint64_t r : {uint64_t{0}, uint64_t{12345}, ~uint64_t{0}}) {
      auto d = backoffDelay(c.attempt, base, cap, r).count();
      EXPECT_GE(d, c.lo) << c.attempt;
      EXPECT_LE(d, c.hi) << c.attempt;
    }
  }
}

}  // namespace
}  // namespace bf::kube
