#include "traffic/routes.h"

#include "core/server.h"

namespace bf::traffic {

core::RouteTable routes(core::Server& s) { return {}; }

}  // namespace bf::traffic
