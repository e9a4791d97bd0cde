#pragma once
// Go-style durations ("300ms", "1h30m", "6h0m0s") and RFC 3339 time stamps.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace bf {

using Nanos = std::chrono::nanoseconds;

// Parses a Go duration: optional sign, then one or more decimal numbers with units
// ns, us (or µs), ms, s, m, h; "0" alone is zero.
Result<Nanos> parseDuration(std::string_view s);
// Formats like Go's Duration.String(): "0s", "1.5s", "300ms", "6h0m0s".
std::string formatDuration(Nanos d);

// RFC 3339 ("2024-05-01T10:00:00Z", fractional seconds and offsets accepted) to
// nanoseconds since the Unix epoch.
Result<int64_t> parseRFC3339Nanos(std::string_view s);
// Seconds since the epoch as "2006-01-02T15:04:05Z" (UTC).
std::string formatRFC3339(int64_t unixSeconds);

// Wall-clock now, nanoseconds since the epoch.
int64_t nowUnixNanos();

}  // namespace bf
