/*
 * Connects the report and chart paths to their handlers, both bound to the given server.
 */
#include "rightsizing/routes.h"

#include "rightsizing/rightsizing.h"

namespace bf::rightsizing {

core::RouteTable routes(core::Server& s) {
  return {
      {"/api/rightsizing", {}, core::on(s, handleRightsizing)},
      {"/api/rightsizing/series", {}, core::on(s, handleSeries)},
  };
}

}  // namespace bf::rightsizing
