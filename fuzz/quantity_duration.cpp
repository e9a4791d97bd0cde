// Quantities (resource requests, metrics, patch values) and Go-style durations.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/duration.h"
#include "platform/kube/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto q = bf::kube::Quantity::parse(text)) {
    (void)q->milliValue();
    (void)q->value();
    std::string canonical = q->toString();
    // The canonical form reads back as the same amount.
    auto again = bf::kube::Quantity::parse(canonical);
    if (!again || !(*again == *q)) __builtin_trap();
    (void)(*q + *again);
  }
  if (auto d = bf::parseDuration(text)) (void)bf::formatDuration(*d);
  (void)bf::parseRFC3339Nanos(text);
  return 0;
}
