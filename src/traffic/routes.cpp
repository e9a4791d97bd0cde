/*
 * Binds two POST endpoints to their handlers; the lambdas hold the server by reference, so it must
 * outlive the table.
 */
#include "traffic/routes.h"

#include "core/server.h"
#include "traffic/loadtest.h"
#include "traffic/probe.h"

namespace bf::traffic {

core::RouteTable routes(core::Server& s) {
  return {
      {"/api/probe", {"POST"},
       [&s](http::Request& r, http::ResponseWriter& w) { return handleProbe(s, r, w); }},
      {"/api/loadtest", {"POST"},
       [&s](http::Request& r, http::ResponseWriter& w) { return handleLoadTest(s, r, w); }},
  };
}

}  // namespace bf::traffic
