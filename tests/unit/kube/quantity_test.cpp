/*
 * Checks the parsing, printing, rounding and adding of Kubernetes resource quantities such as
 * "1500m" or "4Gi". Each text is parsed into an exact amount plus a format, and the tests then
 * compare the canonical text and the rounded integer views. Sums are built from parsed parts to
 * show that rounding happens on reading, not while adding.
 */
#include "platform/kube/quantity.h"

#include <gtest/gtest.h>

namespace bf::kube {
namespace {

// One row: the input, its canonical text, and the amount in thousandths and in whole units, both
// rounded away from zero.
struct Case {
  const char* in;
  const char* canonical;
  int64_t milli;
  int64_t value;
};

TEST(Quantity, ParsesEveryFormAndPrintsCanonically) {
  // Rounding goes away from zero: "1500m" has value 2 and "-1500m" has -2. The canonical text uses
  // the largest suffix that leaves a whole number, so "1.5Mi" prints as "1536Ki". "1E" is a suffix
  // but "1E3" an exponent; 1E in thousandths would be 10^21, beyond int64_t, and is capped at
  // INT64_MAX.
  const Case cases[] = {
      {"1500m", "1500m", 1500, 2},
      {"2", "2", 2000, 2},
      {"250u", "250u", 1, 1},
      {"4Gi", "4Gi", 4294967296000, 4294967296},
      {"1G", "1G", 1000000000000, 1000000000},
      {"1.5Mi", "1536Ki", 1572864000, 1572864},
      {"0.5", "500m", 500, 1},
      {"1e3", "1e3", 1000000, 1000},
      {"1E3", "1e3", 1000000, 1000},
      {"1e-3", "1e-3", 1, 1},
      {"1.5e3", "1500", 1500000, 1500},
      {"300Mi", "300Mi", 314572800000, 314572800},
      {"128974848", "128974848", 128974848000, 128974848},
      {"129e6", "129e6", 129000000000, 129000000},
      {"100M", "100M", 100000000000, 100000000},
      {"1000m", "1", 1000, 1},
      {"0.1", "100m", 100, 1},
      {"100n", "100n", 1, 1},
      {"1k", "1k", 1000000, 1000},
      {"12345", "12345", 12345000, 12345},
      {"1Ki", "1Ki", 1024000, 1024},
      {"512", "512", 512000, 512},
      {"512Ki", "512Ki", 524288000, 524288},
      {"1023", "1023", 1023000, 1023},
      {"0.5Ki", "512", 512000, 512},
      {"2048Ki", "2Mi", 2097152000, 2097152},
      {"1.5Gi", "1536Mi", 1610612736000, 1610612736},
      {"1P", "1P", 1000000000000000000, 1000000000000000},
      {"1E", "1E", INT64_MAX, 1000000000000000000},
      {"-1500m", "-1500m", -1500, -2},
      {"+2", "2", 2000, 2},
      {"-4Gi", "-4Gi", -4294967296000, -4294967296},
      {"0", "0", 0, 0},
      {"0Gi", "0", 0, 0},
      {"000.000", "0", 0, 0},
      {"007", "7", 7000, 7},
      {"1.", "1", 1000, 1},
      {".5", "500m", 500, 1},
      {"0.0000000001", "1n", 1, 1},  // below a nano rounds up
      {"1.0000000001", "1000000001n", 1001, 2},
      {"1e100", "9223372036854775807", INT64_MAX, INT64_MAX},  // capped
      {"12e+3", "12e3", 12000000, 12000},
  };
  for (const auto& c : cases) {
    auto q = Quantity::parse(c.in);
    ASSERT_TRUE(q.ok()) << c.in << ": " << q.error().text;
    EXPECT_EQ(q->toString(), c.canonical) << c.in;
    EXPECT_EQ(q->milliValue(), c.milli) << c.in;
    EXPECT_EQ(q->value(), c.value) << c.in;
  }
}

TEST(Quantity, FormatFollowsSuffix) {
  const struct {
    const char* in;
    Quantity::Format f;
  } cases[] = {{"1", Quantity::Format::DecimalSI},
               {"1m", Quantity::Format::DecimalSI},
               {"1Mi", Quantity::Format::BinarySI},
               {"1e3", Quantity::Format::DecimalExponent}};
  for (const auto& c : cases) EXPECT_EQ(Quantity::parse(c.in)->format(), c.f) << c.in;
}

TEST(Quantity, RejectsMalformedText) {
  // Suffixes are case-sensitive: "1K" fails although "1k" and "1Ki" are valid. An exponent must be
  // a whole number and cannot be followed by a suffix or left empty.
  for (const char* in : {"", "abc", "1Gb", "1K", "1e", "1ee3", "1.2.3", "1 Gi", "Gi1", "1e3.5",
                         "--1", "1i", "1m3"}) {
    EXPECT_FALSE(Quantity::parse(in).ok()) << '"' << in << '"';
  }
}

TEST(Quantity, SumsExactlyAndKeepsFirstNonZeroFormat) {
  Quantity sum;
  for (const char* part : {"100Mi", "0.5Gi", "1536Ki"}) sum += *Quantity::parse(part);
  // 100 + 512 + 1.5 is 613.5 Mi. That is not whole, so the text drops to Ki: 613.5 x 1024 =
  // 628224.
  EXPECT_EQ(sum.value(), (100 + 512 + 1.5) * 1048576);
  EXPECT_EQ(sum.toString(), "628224Ki");
  // The sum starts at zero, so it takes the format of the first non-zero part instead of keeping
  // its own.
  EXPECT_EQ(sum.format(), Quantity::Format::BinarySI);

  // Ceiling happens once, on the exact sum: 3 x 1n is 3n, still 1m.
  Quantity tiny;
  for (int i = 0; i < 3; i++) tiny += *Quantity::parse("1n");
  EXPECT_EQ(tiny.toString(), "3n");
  EXPECT_EQ(tiny.milliValue(), 1);

  // 0.25 + 1.25 is 1.5, printed in thousandths because canonical text has no decimal point.
  auto cpu = *Quantity::parse("250m") + *Quantity::parse("1.25");
  EXPECT_EQ(cpu.toString(), "1500m");
  EXPECT_TRUE((*Quantity::parse("1") + *Quantity::parse("-1")).isZero());
}

TEST(Quantity, FromIntUsesDecimalSI) {
  // The second argument is a power of ten: 1500 x 10^-3 is 1500m, and 2 x 10^3 is 2k. 134217728
  // equals 128Mi but stays a plain number, since integers get the decimal format. 5 x 10^-12 still
  // rounds up to one thousandth.
  EXPECT_EQ(Quantity::fromInt(1500, -3).toString(), "1500m");
  EXPECT_EQ(Quantity::fromInt(134217728).toString(), "134217728");
  EXPECT_EQ(Quantity::fromInt(2, 3).toString(), "2k");
  EXPECT_EQ(Quantity::fromInt(5, -12).milliValue(), 1);
  EXPECT_EQ(Quantity::fromInt(0).toString(), "0");
}

}  // namespace
}  // namespace bf::kube
