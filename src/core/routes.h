#pragma once
#include <span>
#include <string>

#include "core/route.h"
#include "platform/http/http.h"
#include "platform/http/static_files.h"

namespace bf::core {

// Puts one feature's routes on the multiplexer. This is the one place where a route's
// method refusal and a handler's error value become answers.
void mountRoutes(http::Mux& mux, const RouteTable& table);

// The front-end files compiled into the binary (generated at build time).
std::span<const http::EmbeddedFile> embeddedStatic();

// Wraps the static-file handler so every file it serves is revalidated by the browser;
// its own error answers go out without the header.
http::Handler noCache(http::Handler h);

// The directory dev mode serves from, given the TESSALY_DEV value.
std::string devStaticDir(const std::string& value);

}  // namespace bf::core
