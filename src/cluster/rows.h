#pragma once
// Small helpers shared by the cluster list rows.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/server.h"
#include "platform/json/writer.h"

namespace bf::cluster {

// shortAge of the time from a Unix-seconds stamp to `nowNanos` (nanoseconds since the
// epoch). Row builders take "now" as a parameter so tests can pin it. A stamp ahead of
// our clock (clock skew between us and the API server) shows as "0s": a negative age
// means nothing to the reader and does not fit the AGE column.
inline std::string ageAt(int64_t stampSeconds, int64_t nowNanos) {
  const int64_t d = nowNanos - stampSeconds * 1000000000LL;
  return core::shortAge(std::chrono::nanoseconds(d < 0 ? 0 : d));
}

// Namespace, then name, in byte order: the order of every namespaced list.
template <typename Row>
void sortByNamespaceAndName(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
    return a.name < b.name;
  });
}

// A list of rows as one JSON array; each row writes itself.
template <typename Row>
std::string encodeRows(const std::vector<Row>& rows) {
  json::Writer w;
  w.beginArray();
  for (const auto& r : rows) r.write(w);
  w.endArray();
  return w.take();
}

}  // namespace bf::cluster
