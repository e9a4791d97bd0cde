#pragma once
// The routes of this feature, joined into the route table by app/app.cpp.
#include "core/route.h"

namespace bf::costs {

core::RouteTable routes(core::Server& s);

}  // namespace bf::costs
