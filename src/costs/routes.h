#pragma once
// The routes of this feature, joined into the route table by app/app.cpp.
#include "core/route.h"

namespace bf::costs {

core::RouteTable routes(core::Server& s);

// GET /api/costs: the daily spend from the first of last month up to today.
core::Reply handleCosts(core::Server& s, http::Request& r, http::ResponseWriter& w);
// GET /api/costs/services?month=YYYY-MM: one month's spend by AWS service.
core::Reply handleCostsByService(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::costs
