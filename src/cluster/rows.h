#pragma once
// Small helpers shared by the cluster list rows.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/server.h"

namespace bf::cluster {

// shortAge of the time from a Unix-seconds stamp to `nowNanos` (nanoseconds since the
// epoch). Row builders take "now" as a parameter so tests can pin it.
inline std::string ageAt(int64_t stampSeconds, int64_t nowNanos) {
  return core::shortAge(std::chrono::nanoseconds(nowNanos - stampSeconds * 1000000000LL));
}

}  // namespace bf::cluster
