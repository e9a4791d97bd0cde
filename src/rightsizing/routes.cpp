#include "rightsizing/routes.h"

#include "core/server.h"

namespace bf::rightsizing {

core::RouteTable routes(core::Server& s) { return {}; }

}  // namespace bf::rightsizing

namespace bf::rightsizing {

void initHistory(core::Server& s) {}

}  // namespace bf::rightsizing
