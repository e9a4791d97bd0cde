/*
 * Binds the two cost report paths to their handlers for the given server.
 */
#include "costs/routes.h"

#include "costs/costs.h"

namespace bf::costs {

core::RouteTable routes(core::Server& s) {
  return {
      {"/api/costs", {}, core::on(s, handleCosts)},
      {"/api/costs/services", {}, core::on(s, handleCostsByService)},
  };
}

}  // namespace bf::costs
