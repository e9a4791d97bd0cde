#include "assistant/routes.h"

#include "core/server.h"

namespace bf::assistant {

core::RouteTable routes(core::Server& s) { return {}; }

}  // namespace bf::assistant
