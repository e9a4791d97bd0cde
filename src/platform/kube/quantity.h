#pragma once
// Kubernetes resource quantities: every serialised form ("1500m", "2", "250u", "4Gi",
// "1G", "1e3", "0.5", "1.5Mi"), exact sums, ceiling scaling, and the canonical text
// Kubernetes itself prints ("250m", "1", "128Mi", "1Gi", "1500M").
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace bf::kube {

class Quantity {
 public:
  enum class Format { DecimalSI, BinarySI, DecimalExponent };

  Quantity() = default;
  static Result<Quantity> parse(std::string_view s);
  // A quantity of n units (n * 10^scale), printed in DecimalSI.
  static Quantity fromInt(int64_t n, int scale = 0);

  bool isZero() const { return nanos_ == 0; }
  // Value scaled to 10^-3, rounded up (ceiling): CPU millicores.
  int64_t milliValue() const;
  // Value scaled to 10^0, rounded up: bytes, counts.
  int64_t value() const;
  // Canonical text as Kubernetes prints it.
  std::string toString() const;
  Format format() const { return format_; }

  // Exact sum; the result keeps the left side's format (the first non-zero one).
  Quantity& operator+=(const Quantity& o);
  friend Quantity operator+(Quantity a, const Quantity& b) { return a += b; }
  bool operator==(const Quantity& o) const { return nanos_ == o.nanos_; }

 private:
  // Exact value in units of 10^-9, which covers every form Kubernetes keeps.
  __int128 nanos_ = 0;
  Format format_ = Format::DecimalSI;
};

}  // namespace bf::kube
