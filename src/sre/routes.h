#pragma once
// The routes of this feature, joined into the route table by app/app.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "core/route.h"
#include "sre/proxy.h"

namespace bf::sre {

core::RouteTable routes(core::Server& s);

// Forwards one call to the control plane and writes its answer back: the upstream status
// and bytes unchanged, as JSON. A null or unconfigured proxy answers 503.
core::Reply sreForward(const SreProxy* p, http::Request& r, http::ResponseWriter& w,
                       std::string_view method, std::string_view path, const Query& params,
                       const std::optional<std::string>& body);

}  // namespace bf::sre
