#include "sre/routes.h"

#include <string>
#include <utility>

#include "core/server.h"
#include "sre/handlers.h"

namespace bf::sre {

using core::Reply;
using core::Server;
using http::Request;
using http::ResponseWriter;

core::RouteTable routes(core::Server& s) {
  // The proxy is set once at start-up and only read afterwards.
  Server* srv = &s;
  // Routes whose upstream call is fixed whatever the browser sends.
  auto fixed = [srv](std::string method, std::string path) {
    return [srv, method = std::move(method), path = std::move(path)](
               Request& r, ResponseWriter& w) -> Reply {
      return sreForward(srv->sre.get(), r, w, method, path, {}, std::nullopt);
    };
  };
  auto listed = [srv](std::string path) {
    return [srv, path = std::move(path)](Request& r, ResponseWriter& w) -> Reply {
      return sreForward(srv->sre.get(), r, w, "GET", path, statusFilter(r), std::nullopt);
    };
  };
  return {
      {"/api/sre/config",
       {},
       [srv](Request&, ResponseWriter& w) { return handleSREConfig(srv->sre.get(), w); }},
      {"/api/sre/stats", {}, fixed("GET", "/api/v1/stats")},
      {"/api/sre/incidents", {}, listed("/api/v1/incidents")},
      {"/api/sre/incidents/",
       {},
       [srv](Request& r, ResponseWriter& w) {
         return handleSREIncidentItem(srv->sre.get(), r, w);
       }},
      {"/api/sre/proposals", {}, listed("/api/v1/proposals")},
      {"/api/sre/proposals/",
       {},
       [srv](Request& r, ResponseWriter& w) {
         return handleSREProposalItem(srv->sre.get(), r, w);
       }},
      {"/api/sre/policy", {}, fixed("GET", "/api/v1/policy")},
      // Acting routes: a GET (an image tag on any page) must not pause the automation.
      {"/api/sre/policy/pause", {"POST"}, fixed("POST", "/api/v1/policy/pause")},
      {"/api/sre/policy/resume", {"POST"}, fixed("POST", "/api/v1/policy/resume")},
      {"/api/sre/audit", {}, fixed("GET", "/api/v1/audit")},
  };
}

}  // namespace bf::sre
