/*
 * Converts durations and time stamps between text and integer counts. The parsers read from left
 * to right and return an Error that quotes the input. Durations are summed as an unsigned
 * magnitude with the sign applied last, and the formatter builds its text from the smallest unit
 * leftwards. Time stamps go through a day count since 1970, for which daysFromCivil and
 * civilFromDays are inverses.
 */
#include "platform/base/duration.h"

#include <cstdint>

#include <cstdio>

namespace bf {

namespace {

// The magnitude of the lowest int64, one more than the highest positive value.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Quotes the way duration errors do: ASCII kept, anything else as \x bytes.
std::string quoteDur(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into *x; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Keeps the product within 64 bits; the last digit can still pass the limit, which the second
    // check catches.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  *x = v;
  return true;
}

// Consumes fraction digits; digits beyond what fits are dropped (precision, not range).
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Further digits are still consumed; left in s, they would stand where the unit is expected
    // and fail the parse.
    if (overflow) continue;
    if (v > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *x = v;
  *scale = sc;
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

// Writes the fraction of v with prec digits, trailing zeros dropped, to the front of
// out (which is built right to left); returns v with the fraction removed.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Digits come from the right, so zeros before the first non-zero one are the trailing ones:
    // 1050 with prec 3 writes .05 and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, which is why the time stamp parser checks the month before the day.
  return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January 1970 becomes month 10 of
  // 1969.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 is counted in year -1, which is era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March to July and August to December have 153 days each. m is unsigned, so adding -3 wraps
  // round to m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01 doe is 135080 and yoe is
  // (135080 - 92 + 3) / 365 = 369, which with era 4 is the year that began in March 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Reads exactly n digits at s[*pos].
bool fixedDigits(std::string_view s, size_t* pos, size_t n, int* out) {
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[*pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

}  // namespace

Result<Nanos> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error("time: invalid duration " + quoteDur(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The text 0, signed or not, is the one number accepted without a unit.
  if (s == "0") return Nanos(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!leadingInt(s, &v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      leadingFraction(s, &f, &scale);
      post = pl != s.size();
    }
    // Digits may be missing on one side of the point but not both: .5s and 1.s pass, .s fails.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) i++;
    // The unit runs up to the next digit or point, so 1h30m splits into 1h and 30m, while 30 alone
    // fails here.
    if (i == 0) return Error("time: missing unit in duration " + quoteDur(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return Error("time: unknown unit " + quoteDur(u) + " in duration " + quoteDur(orig));
    }
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // 1.5s has f = 5 and scale = 10, which adds 5 * (1000000000 / 10) = 500000000 ns. Parts of a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Only a negative value may have the magnitude 2^63, which becomes the lowest int64.
  if (neg) return Nanos(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Nanos(static_cast<int64_t>(total));
}

std::string formatDuration(Nanos d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude int64 cannot
  // hold.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ull) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // 90 minutes leave u = 5400 here; then 0s, 30m and 1h are put in front in turn, giving
    // 1h30m0s. Hours are not split into days.
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

Result<int64_t> parseRFC3339Nanos(std::string_view s) {
  auto bad = [&](const char* why) {
    return Error("parsing time " + quoteDur(s) + " as RFC 3339: " + why);
  };
  size_t p = 0;
  int year, month, day, hour, minute, second;
  auto expect = [&](char c) {
    if (p < s.size() && s[p] == c) {
      p++;
      return true;
    }
    return false;
  };
  if (!fixedDigits(s, &p, 4, &year) || !expect('-') || !fixedDigits(s, &p, 2, &month) ||
      !expect('-') || !fixedDigits(s, &p, 2, &day)) {
    return bad("bad date");
  }
  if (!(expect('T') || expect('t'))) return bad("missing \"T\" between date and time");
  if (!fixedDigits(s, &p, 2, &hour) || !expect(':') || !fixedDigits(s, &p, 2, &minute) ||
      !expect(':') || !fixedDigits(s, &p, 2, &second)) {
    return bad("bad time of day");
  }
  int64_t frac = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    p++;
    size_t start = p;
    // The first digit counts 100 ms: .25 gives 200000000 + 50000000. After nine digits scale is 0,
    // so further ones are read but add nothing.
    int64_t scale = 100000000;
    while (p < s.size() && isDigit(s[p])) {
      frac += (s[p] - '0') * scale;
      scale /= 10;
      p++;
    }
    if (p == start) return bad("missing fractional digits");
  }
  int64_t offset = 0;
  if (expect('Z') || expect('z')) {
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    p++;
    int oh, om;
    if (!fixedDigits(s, &p, 2, &oh) || !expect(':') || !fixedDigits(s, &p, 2, &om) || oh > 23 ||
        om > 59) {
      return bad("bad time zone offset");
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing time zone");
  }
  if (p != s.size()) return bad("extra text after the time zone");
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > daysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Nanoseconds since 1970 fit int64 only between 1677 and 2262; far-future stamps
  // (a credential that "never" expires) must not overflow.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  // The second held back in kMaxSecs leaves room for frac, which is added forwards even before
  // 1970.
  if (secs > kMaxSecs || secs < -kMaxSecs) return bad("year out of range");
  return secs * 1000000000 + frac;
}

std::string formatRFC3339(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t rem = unixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 need this step down: -1 gives day -1 and
  // 86399 s, which is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m,
                d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  return buf;
}

// Follows the system clock, which can be set back, so the difference of two readings need not be
// the time that passed.
int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace bf
