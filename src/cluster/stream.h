#pragma once
// GET /api/stream: server-sent events telling the page which lists changed (watch
// mode), with a comment line every 15 s; in poll mode only the comments.
#include "core/route.h"
#include "core/server.h"

namespace bf::cluster {

core::Reply handleStream(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::cluster
