#pragma once
// The routes of this feature, joined into the route table by core/routes.cpp.
#include "core/route.h"

namespace bf::sre {

core::RouteTable routes(core::Server& s);

}  // namespace bf::sre

#include <memory>

namespace bf::sre {

class SreProxy;
// Builds the proxy from CONTROLPLANE_URL, CONTROLPLANE_ADMIN_TOKEN and SRE_TENANT_ID.
std::shared_ptr<SreProxy> newSREProxy();

}  // namespace bf::sre
