/*
 * Declares the cluster route table and the list handlers it binds, which share one signature so
 * that the table can treat them alike. The stream's handler is not among them, as routes.cpp takes
 * it from cluster/stream.h.
 */
#pragma once
// The read-only cluster lists. Each answers any method.
#include "core/route.h"
#include "core/server.h"

namespace bf::cluster {

core::RouteTable routes(core::Server& s);

core::Reply handlePods(core::Server& s, http::Request& r, http::ResponseWriter& w);
core::Reply handleJobs(core::Server& s, http::Request& r, http::ResponseWriter& w);
core::Reply handleNodes(core::Server& s, http::Request& r, http::ResponseWriter& w);
core::Reply handleHPAs(core::Server& s, http::Request& r, http::ResponseWriter& w);
core::Reply handleStats(core::Server& s, http::Request& r, http::ResponseWriter& w);
core::Reply handleNamespaces(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::cluster
