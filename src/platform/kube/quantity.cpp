/*
 * Turns the text of a Kubernetes quantity into a whole number of nanos (10^-9 units) and back into
 * canonical text. parse() splits the text into digits and suffix, scales the digits exactly and
 * rounds away from zero once at the end, so later sums and scaling need no floating point. The
 * suffix also sets the format, which leaves the value alone and matters when toString() picks a
 * suffix. Results of parse(), fromInt() and += are held within plus or minus kMaxNanos, so adding
 * two of them cannot overflow 128 bits.
 */
#include "platform/kube/quantity.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace bf::kube {

namespace {

using i128 = __int128;

constexpr int64_t kNanosPerUnit = 1000000000;
// The largest quantity Kubernetes keeps is 2^63-1 units; larger values are capped there.
constexpr i128 kMaxNanos = static_cast<i128>(std::numeric_limits<int64_t>::max()) * kNanosPerUnit;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Suffix {
  int base;  // 10 or 2
  int exponent;
  Quantity::Format format;
};

// The table goes first, so "E" is exa and "Ei" is 2^60; then an exponent such as "e3" or "E-3" is
// tried. Anything else gives false, such as "Ki5", which the scan in parse() lets through.
bool interpretSuffix(std::string_view s, Suffix& out) {
  static const struct {
    std::string_view text;
    int base, exponent;
    Quantity::Format format;
  } kTable[] = {
      {"n", 10, -9, Quantity::Format::DecimalSI}, {"u", 10, -6, Quantity::Format::DecimalSI},
      {"m", 10, -3, Quantity::Format::DecimalSI}, {"", 10, 0, Quantity::Format::DecimalSI},
      {"k", 10, 3, Quantity::Format::DecimalSI},  {"M", 10, 6, Quantity::Format::DecimalSI},
      {"G", 10, 9, Quantity::Format::DecimalSI},  {"T", 10, 12, Quantity::Format::DecimalSI},
      {"P", 10, 15, Quantity::Format::DecimalSI}, {"E", 10, 18, Quantity::Format::DecimalSI},
      {"Ki", 2, 10, Quantity::Format::BinarySI},  {"Mi", 2, 20, Quantity::Format::BinarySI},
      {"Gi", 2, 30, Quantity::Format::BinarySI},  {"Ti", 2, 40, Quantity::Format::BinarySI},
      {"Pi", 2, 50, Quantity::Format::BinarySI},  {"Ei", 2, 60, Quantity::Format::BinarySI},
  };
  for (const auto& e : kTable) {
    if (e.text == s) {
      out = {e.base, e.exponent, e.format};
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view d = s.substr(1);
    bool neg = false;
    if (d[0] == '+' || d[0] == '-') {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    if (d.empty()) return false;
    int64_t v = 0;
    for (char c : d) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
      // Checked after each digit, so v cannot overflow however long the exponent is, and the cast
      // to int below fits.
      if (v > std::numeric_limits<int32_t>::max()) return false;
    }
    out = {10, static_cast<int>(neg ? -v : v), Quantity::Format::DecimalExponent};
    return true;
  }
  return false;
}

// Decimal digits, most significant first, doubled in place (binary suffixes).
void doubleDigits(std::vector<uint8_t>& d) {
  // The carry is at most 1 (9 * 2 + 1 = 19), so one new leading digit is enough: 75 becomes 150.
  int carry = 0;
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    int v = *it * 2 + carry;
    *it = static_cast<uint8_t>(v % 10);
    carry = v / 10;
  }
  if (carry) d.insert(d.begin(), static_cast<uint8_t>(carry));
}

std::string toDecimal(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u =
      neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

// Scales nanos to 10^-digits units with rounding away from zero (Kubernetes' ceiling).
int64_t scaleAwayFromZero(i128 nanos, int64_t divisor) {
  // Division truncates towards zero, so a remainder moves the result one step further out: 250u is
  // 250000 nanos, 250000 / 1000000 is 0, and milliValue() gives 1.
  i128 q = nanos / divisor;
  if (nanos % divisor != 0) q += nanos > 0 ? 1 : -1;
  // Needed for milliValue(): the largest quantity is about 9.2 * 10^21 millis, far past int64.
  if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(q);
}

}  // namespace

Result<Quantity> Quantity::parse(std::string_view str) {
  const std::string bad =
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  if (str.empty()) return Error(bad);
  size_t pos = 0, end = str.size();
  bool positive = true;
  if (str[0] == '-' || str[0] == '+') {
    positive = str[0] == '+';
    pos++;
  }
  while (pos < end && str[pos] == '0') pos++;
  size_t numStart = pos;
  while (pos < end && isDigit(str[pos])) pos++;
  std::string_view num = str.substr(numStart, pos - numStart);
  std::string_view denom;
  if (pos < end && str[pos] == '.') {
    pos++;
    size_t ds = pos;
    while (pos < end && isDigit(str[pos])) pos++;
    denom = str.substr(ds, pos - ds);
  }
  size_t suffixStart = pos;
  while (pos < end && std::string_view("eEinumkKMGTP").find(str[pos]) != std::string_view::npos)
    pos++;
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) pos++;
  while (pos < end && isDigit(str[pos])) pos++;
  if (pos != end) return Error(bad);
  std::string_view suffix = str.substr(suffixStart);

  Suffix sx{};
  if (!interpretSuffix(suffix, sx)) return Error("unable to parse quantity's suffix");

  Quantity q;
  q.format_ = sx.format;

  // Exact value: digits * 2^binExp * 10^(decExp), rounded up to whole nanos.
  std::vector<uint8_t> digits;
  digits.reserve(num.size() + denom.size());
  for (char c : num) digits.push_back(static_cast<uint8_t>(c - '0'));
  for (char c : denom) digits.push_back(static_cast<uint8_t>(c - '0'));
  auto firstNonZero = std::find_if(digits.begin(), digits.end(), [](uint8_t d) { return d != 0; });
  if (firstNonZero == digits.end()) return q;  // zero, whatever its spelling
  digits.erase(digits.begin(), firstNonZero);

  // The power of ten that turns the digits into nanos. 1.5Mi has the digits 15 and one decimal, so
  // 9 - 1 = 8; twenty doublings make 15728640, and eight zeros after it give 1572864 units in
  // nanos.
  int64_t decExp = 9 - static_cast<int64_t>(denom.size());
  if (sx.base == 10) {
    decExp += sx.exponent;
  } else {
    for (int i = 0; i < sx.exponent; i++) doubleDigits(digits);
  }

  i128 nanos = 0;
  // How many digits the value has before the point once written in nanos: 1500m has 4 digits and
  // decExp 9 - 3 = 6, so 10 digits, 1500000000. The cap has 28 digits, so more than 30 is surely
  // past it, while up to 30 fit in 128 bits and can be compared with the cap afterwards.
  int64_t intLen = static_cast<int64_t>(digits.size()) + decExp;
  if (intLen > 30) {
    nanos = kMaxNanos;
  } else if (intLen <= 0) {
    nanos = 1;  // a non-zero amount below a nano rounds up to one
  } else {
    bool fraction = false;
    for (int64_t i = 0; i < intLen; i++) {
      int d = i < static_cast<int64_t>(digits.size()) ? digits[i] : 0;
      nanos = nanos * 10 + d;
    }
    for (size_t i = static_cast<size_t>(intLen); i < digits.size(); i++) {
      if (digits[i] != 0) {
        fraction = true;
        break;
      }
    }
    if (fraction) nanos += 1;
    if (nanos > kMaxNanos) nanos = kMaxNanos;
  }
  q.nanos_ = positive ? nanos : -nanos;
  return q;
}

Quantity Quantity::fromInt(int64_t n, int scale) {
  Quantity q;
  q.format_ = Format::DecimalSI;
  i128 v = n;
  int e = scale + 9;
  if (e >= 0) {
    // Stops once v passes the cap, so v is at most ten times the cap and stays within 128 bits at
    // a large scale.
    for (int i = 0; i < e && (v <= kMaxNanos && v >= -kMaxNanos); i++) v *= 10;
    if (v > kMaxNanos) v = kMaxNanos;
    if (v < -kMaxNanos) v = -kMaxNanos;
  } else {
    bool fraction = false;
    // Drops the digits below a nano but remembers a non-zero one: fromInt(15, -10) has e = -1, v
    // goes from 15 to 1, and the lost 5 makes it 2.
    for (int i = 0; i < -e && v != 0; i++) {
      if (v % 10 != 0) fraction = true;
      v /= 10;
    }
    if (fraction || (v == 0 && n != 0)) v += n > 0 ? 1 : -1;
  }
  q.nanos_ = v;
  return q;
}

int64_t Quantity::milliValue() const { return scaleAwayFromZero(nanos_, 1000000); }

int64_t Quantity::value() const { return scaleAwayFromZero(nanos_, kNanosPerUnit); }

std::string Quantity::toString() const {
  if (nanos_ == 0) return "0";
  Format format = format_;
  if (format == Format::BinarySI) {
    // Small values and values with a fraction read better (and stay exact) in decimal.
    const i128 k1024 = static_cast<i128>(1024) * kNanosPerUnit;
    if ((nanos_ > -k1024 && nanos_ < k1024) || nanos_ % kNanosPerUnit != 0) {
      format = Format::DecimalSI;
    }
  }
  if (format == Format::BinarySI) {
    i128 v = nanos_ / kNanosPerUnit;
    int exp = 0;
    i128 mag = v < 0 ? -v : v;
    // Divides only while nothing is left over, so the text stays exact: 1.5Mi is 1572864, which
    // gives 1536 and stops there, printing 1536Ki. The bound on exp keeps the index inside kBin.
    while (mag >= 1024 && mag % 1024 == 0 && exp < 6) {
      mag /= 1024;
      exp++;
    }
    static const char* kBin[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return toDecimal(v < 0 ? -mag : mag) + kBin[exp];
  }
  // Decimal: strip factors of ten, then bring the exponent down to a multiple of three.
  i128 mag = nanos_ < 0 ? -nanos_ : nanos_;
  int exp = -9;
  while (mag >= 10 && mag % 10 == 0) {
    mag /= 10;
    exp++;
  }
  // In C++ % takes the sign of the dividend, hence the extra + 3. For 1.5 units the loop leaves 15
  // with exp -1; rem is 2, so 15 becomes 1500 with exp -3, printed as 1500m.
  int rem = ((exp % 3) + 3) % 3;
  for (int i = 0; i < rem; i++) mag *= 10;
  exp -= rem;
  std::string number = toDecimal(nanos_ < 0 ? -mag : mag);
  if (format == Format::DecimalExponent) {
    if (exp == 0) return number;
    return number + "e" + std::to_string(exp);
  }
  static const struct {
    int exp;
    const char* text;
  } kDec[] = {{-9, "n"}, {-6, "u"}, {-3, "m"}, {0, ""},   {3, "k"},
              {6, "M"},  {9, "G"},  {12, "T"}, {15, "P"}, {18, "E"}};
  for (const auto& d : kDec) {
    if (d.exp == exp) return number + d.text;
  }
  // Beyond exa: no SI prefix is left, so spell the exponent out.
  return number + "e" + std::to_string(exp);
}

Quantity& Quantity::operator+=(const Quantity& o) {
  // A sum started from a default Quantity takes the format of what is added: zero plus 128Mi
  // prints 128Mi, not 134217728.
  if (nanos_ == 0) format_ = o.format_;
  nanos_ += o.nanos_;
  if (nanos_ > kMaxNanos) nanos_ = kMaxNanos;
  if (nanos_ < -kMaxNanos) nanos_ = -kMaxNanos;
  return *this;
}

}  // namespace bf::kube
