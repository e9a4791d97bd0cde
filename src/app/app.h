#pragma once
// The application: what joins the features. It builds the server record with every
// feature's record in it and puts every feature's routes on the multiplexer. Only
// main.cpp and this folder know all the features; core and the features know none.
#include <memory>
#include <string>

#include "core/cluster_clients.h"
#include "core/server.h"
#include "platform/http/http.h"

namespace bf::app {

// The server record for these clients, with the feature records built (the port
// forward table; the usage history and the SRE proxy from their settings, each
// printing its start-up line).
std::unique_ptr<core::Server> newServer(core::Clients clients, const std::string& kubeconfigPath,
                                        const std::string& context);

// Every feature's routes on the multiplexer, in the order of the route table.
void registerRoutes(core::Server& s, http::Mux& mux);

}  // namespace bf::app
