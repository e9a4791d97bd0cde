#pragma once
// The SRE proxy's handlers (I/O: handlers.cpp). The table in routes.cpp maps each page
// route to its control-plane call; these forward it and answer.
#include <optional>
#include <string>
#include <string_view>

#include "core/route.h"
#include "sre/proxy.h"

namespace bf::sre {

// GET /api/sre/config: whether a control plane is configured, its tenant and address
// (without any password in it).
core::Reply handleSREConfig(const SreProxy* p, http::ResponseWriter& w);
// /api/sre/incidents/ID/{diagnose,diagnosis,propose}; another action or method is 404.
core::Reply handleSREIncidentItem(const SreProxy* p, http::Request& r, http::ResponseWriter& w);
// POST /api/sre/proposals/ID/{approve,reject}, without any tenant member in the body.
core::Reply handleSREProposalItem(const SreProxy* p, http::Request& r, http::ResponseWriter& w);

// The list routes pass the status filter on only when one is given.
Query statusFilter(const http::Request& r);

// Forwards one call to the control plane and writes its answer back: the upstream status
// and bytes unchanged, as JSON. A null or unconfigured proxy answers 503.
core::Reply sreForward(const SreProxy* p, http::Request& r, http::ResponseWriter& w,
                       std::string_view method, std::string_view path, const Query& params,
                       const std::optional<std::string>& body);

}  // namespace bf::sre
