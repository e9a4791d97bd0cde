#pragma once
// The right-sizing handlers and the start-up of the usage history (I/O:
// rightsizing.cpp); the pure report, series and verdict logic is in report.h and
// series.h.
#include "core/route.h"

namespace bf::rightsizing {

// Reads the usage-history settings, stores the client in the server record and, when
// configured, starts the sampler. Prints its start-up line.
void initHistory(core::Server& s);

// GET /api/rightsizing: the report of a namespace (or all) from the history service or
// Prometheus.
core::Reply handleRightsizing(core::Server& s, http::Request& r, http::ResponseWriter& w);
// GET /api/rightsizing/series: one workload's chart.
core::Reply handleSeries(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::rightsizing
