#pragma once
// The routes of this feature, joined into the route table by app/app.cpp.
#include "core/route.h"

namespace bf::sre {

core::RouteTable routes(core::Server& s);

}  // namespace bf::sre
