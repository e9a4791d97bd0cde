#include "costs/routes.h"

#include <chrono>

#include "core/server.h"
#include "costs/costs.h"

namespace bf::costs {

// Neither report is cached: every request runs the tool again, under the request's
// context, so a browser that goes away also ends its `aws` child.
core::Reply handleCosts(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  CostWindow window = dailyCostWindow(std::chrono::system_clock::now());
  auto out = runAws(r.ctx, dailyCostArgs(window), awsEnvFromKubeContext(s));
  if (!out) return core::httpError(500, out.error().text);
  auto points = parseDailyCosts(*out);
  if (!points) return core::httpError(500, "parse error: " + points.error().text);
  core::writeJSONRaw(w, 200, encodeCostPoints(*points));
  return {};
}

core::Reply handleCostsByService(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  // Only a strictly parsed month reaches the tool, as dates we format ourselves.
  CostWindow window = costMonthWindow(r.query("month"), std::chrono::system_clock::now());
  auto out = runAws(r.ctx, serviceCostArgs(window), awsEnvFromKubeContext(s));
  if (!out) return core::httpError(500, out.error().text);
  auto services = parseServiceCosts(*out);
  if (!services) return core::httpError(500, "parse error: " + services.error().text);
  core::writeJSONRaw(w, 200, encodeServiceCosts(*services));
  return {};
}

core::RouteTable routes(core::Server& s) {
  return {
      {"/api/costs", {}, [&s](http::Request& r, http::ResponseWriter& w) {
         return handleCosts(s, r, w);
       }},
      {"/api/costs/services", {}, [&s](http::Request& r, http::ResponseWriter& w) {
         return handleCostsByService(s, r, w);
       }},
  };
}

}  // namespace bf::costs
