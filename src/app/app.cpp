#include "app/app.h"

#include "assistant/routes.h"
#include "cluster/routes.h"
#include "core/contexts.h"
#include "core/routes.h"
#include "costs/routes.h"
#include "pods/port_forward.h"
#include "pods/routes.h"
#include "rightsizing/rightsizing.h"
#include "rightsizing/routes.h"
#include "sre/proxy.h"
#include "sre/routes.h"
#include "traffic/routes.h"

namespace bf::app {

std::unique_ptr<core::Server> newServer(core::Clients clients, const std::string& kubeconfigPath,
                                        const std::string& context) {
  auto srv = std::make_unique<core::Server>();
  srv->cluster.reset(std::move(clients), kubeconfigPath, context);
  srv->portForwards = std::make_shared<pods::PortForwards>();
  rightsizing::initHistory(*srv);
  srv->sre = sre::newSREProxy();
  return srv;
}

void registerRoutes(core::Server& s, http::Mux& mux) {
  // In the order of the route table (by each table's first route); matching is by
  // the longest pattern, so the order only keeps the listing readable.
  const core::RouteTable tables[] = {
      cluster::routes(s), rightsizing::routes(s), pods::routes(s),        costs::routes(s),
      traffic::routes(s), assistant::routes(s),   core::contextRoutes(s), sre::routes(s),
  };
  for (const auto& table : tables) core::mountRoutes(mux, table);
}

}  // namespace bf::app
