#pragma once
// The routes of this feature, joined into the route table by app/app.cpp.
#include "core/route.h"

namespace bf::rightsizing {

core::RouteTable routes(core::Server& s);

}  // namespace bf::rightsizing

namespace bf::rightsizing {

// Reads the usage-history settings, stores the client in the server record and, when
// configured, starts the sampler. Prints its start-up line.
void initHistory(core::Server& s);

}  // namespace bf::rightsizing
