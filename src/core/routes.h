#pragma once
#include <span>
#include <string>

#include "core/route.h"
#include "core/server.h"
#include "platform/http/http.h"
#include "platform/http/static_files.h"

namespace bf::core {

// Registers every API route on the multiplexer, in the order of the route table.
void registerRoutes(Server& s, http::Mux& mux);

// The front-end files compiled into the binary (generated at build time).
std::span<const http::EmbeddedFile> embeddedStatic();

// Wraps the static-file handler so every file it serves is revalidated by the browser;
// its own error answers go out without the header.
http::Handler noCache(http::Handler h);

// The directory dev mode serves from, given the TESSALY_DEV value.
std::string devStaticDir(const std::string& value);

}  // namespace bf::core
