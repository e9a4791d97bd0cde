/*
 * Pins the small text, age and path helpers at their edges, where a unit switches, a line gets cut
 * or a path exists without being a file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/server.h"

using namespace std::chrono_literals;
using bf::core::fileExists;
using bf::core::firstLine;
using bf::core::lastLine;
using bf::core::shortAge;

// A larger unit starts only above its threshold, so 24h stays "24h" and 25h becomes "1d".
// Fractions are dropped toward zero (49h is "2d", -1500ms is "-1s"), and negative ages stay in
// seconds.
TEST(ShortAge, BoundariesAreStrict) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {25h, "1d"},       {24h, "24h"},        {49h, "2d"},   {90min, "1h"},
      {60min, "60m"},    {61s, "1m"},         {60s, "60s"},  {59900ms, "59s"},
      {0s, "0s"},        {-1500ms, "-1s"},    {-3h, "-10800s"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortAge(c.d), c.want) << c.d.count();
}

TEST(FirstLine, CutsAtNewlineTrimsAndLimitsBytes) {
  EXPECT_EQ(firstLine("a\nb"), "a");
  EXPECT_EQ(firstLine("   "), "");
  EXPECT_EQ(firstLine("  padded  \nrest"), "padded");
  std::string longLine(200, 'x');
  std::string got = firstLine(longLine);
  EXPECT_EQ(got.size(), 140u);
  // The dots count toward the limit: 137 + 3 = 140 bytes.
  EXPECT_EQ(got, std::string(137, 'x') + "...");
  EXPECT_EQ(firstLine(std::string(140, 'y')), std::string(140, 'y'));
}

TEST(LastLine, TakesLastNonTrailingLine) {
  EXPECT_EQ(lastLine("one\ntwo\n\n"), "two");
  EXPECT_EQ(lastLine("  \n\t "), "");
  EXPECT_EQ(lastLine(""), "");
  EXPECT_EQ(lastLine("error: boom  "), "error: boom");
  EXPECT_EQ(lastLine("a\n  b  "), "b");
}

TEST(FileExists, DirectoryAndMissingAreFalse) {
  auto dir = std::filesystem::temp_directory_path();
  EXPECT_FALSE(fileExists(dir.string()));
  EXPECT_FALSE(fileExists((dir / "definitely-not-here-bf").string()));
  EXPECT_TRUE(fileExists("/etc/hostname") || fileExists("/etc/passwd"));
}
