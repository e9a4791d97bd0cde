#include "sre/routes.h"

#include "core/server.h"

namespace bf::sre {

core::RouteTable routes(core::Server& s) { return {}; }

}  // namespace bf::sre

namespace bf::sre {

class SreProxy {};
std::shared_ptr<SreProxy> newSREProxy() { return std::make_shared<SreProxy>(); }

}  // namespace bf::sre
