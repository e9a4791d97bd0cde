#include "rightsizing/routes.h"

#include <cstdio>
#include <cstdlib>

#include "core/dotenv.h"
#include "core/server.h"
#include "platform/base/duration.h"
#include "rightsizing/history.h"
#include "rightsizing/report.h"

namespace bf::rightsizing {

namespace {

core::Reply handleRightsizing(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  History* h = s.hist.get();
  const auto window = h ? h->window() : Settings{}.window;
  const int64_t W = wholeMinutes(window);
  if (!h || !h->ready()) {
    core::writeJSONRaw(w, 200, encodeNotReady(W));
    return {};
  }
  const Context ctx = r.ctx.withTimeout(kHistoryTimeout);
  auto aggs = h->fetchAggregate(ctx, r.query("ns"), W);
  if (!aggs.ok()) return core::httpError(502, "history unavailable: " + aggs.error().text);
  std::vector<RightsizeRow> rows;
  rows.reserve(aggs->size());
  for (const auto& a : *aggs) rows.push_back(reportRow(a, window));
  core::writeJSONRaw(w, 200, encodeReport(W, rows));
  return {};
}

}  // namespace

core::RouteTable routes(core::Server& s) {
  return {
      {"/api/rightsizing", {},
       [&s](http::Request& r, http::ResponseWriter& w) { return handleRightsizing(s, r, w); }},
  };
}

void initHistory(core::Server& s) {
  Settings cfg = readSettings(core::envOr);
  auto h = std::make_shared<History>(cfg);
  s.hist = h;
  if (cfg.server.empty() || cfg.token.empty()) {
    std::printf("history: no account session - rightsizing history disabled (sign in to enable)\n");
    std::fflush(stdout);
    return;
  }
  h->setReady();
  std::printf("history: using %s (sampling every %s, %s window)\n", cfg.server.c_str(),
              formatDuration(cfg.interval).c_str(), formatDuration(cfg.window).c_str());
  std::fflush(stdout);
  h->startSampler(s);
}

}  // namespace bf::rightsizing
