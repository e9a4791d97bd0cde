/*
 * Ties each cluster path to its handler, bound to the given server; an empty method list leaves a
 * path open to any method, and only the stream names one.
 */
#include "cluster/routes.h"

#include "cluster/stream.h"

namespace bf::cluster {

core::RouteTable routes(core::Server& s) {
  return {
      {"/api/pods", {}, core::on(s, handlePods)},
      {"/api/jobs", {}, core::on(s, handleJobs)},
      {"/api/nodes", {}, core::on(s, handleNodes)},
      {"/api/hpas", {}, core::on(s, handleHPAs)},
      {"/api/stats", {}, core::on(s, handleStats)},
      {"/api/namespaces", {}, core::on(s, handleNamespaces)},
      {"/api/stream", {"GET"}, core::on(s, handleStream)},
  };
}

}  // namespace bf::cluster
