#include "costs/routes.h"

#include "core/server.h"

namespace bf::costs {

core::RouteTable routes(core::Server& s) { return {}; }

}  // namespace bf::costs
