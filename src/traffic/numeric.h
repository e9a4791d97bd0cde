#pragma once
// Display rounding shared by the traffic reports. Header-only, so the results reader
// stands on nothing else.
#include <cmath>

namespace bf::traffic {

// One or two decimals, halves away from zero.
inline double round1(double v) { return std::round(v * 10) / 10; }
inline double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace bf::traffic
