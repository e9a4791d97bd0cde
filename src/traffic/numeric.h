#pragma once
// Number rules shared by the traffic reports: display rounding and Go-style decimal
// parsing. Header-only, so the results reader stands on nothing else.
#include <cmath>
#include <cstdint>
#include <string_view>

namespace bf::traffic {

// One or two decimals, halves away from zero.
inline double round1(double v) { return std::round(v * 10) / 10; }
inline double round2(double v) { return std::round(v * 100) / 100; }

// An optional sign and decimal digits, nothing else, within 64 bits (Go's Atoi).
inline bool parseDecimal(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace bf::traffic
