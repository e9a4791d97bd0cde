#pragma once
// Who may drive the dashboard. It has no login and acts with the operator's cluster
// rights, so it checks the sender of every request instead: the Host header (a page on
// another site whose name resolves to loopback must not reach it), cross-site requests
// to the API (a hostile page can send some without asking first), and JSON bodies only
// with their JSON content type. The page itself goes out with headers that keep it
// from being framed or loading anything but our own files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/route.h"
#include "platform/http/http.h"
#include "platform/http/senders.h"

namespace bf::core {

// The rules themselves live beside the HTTP server, which the history service shares.
using http::hostAllowed;
using http::hostName;
using http::isLoopbackHost;
using http::isLoopbackListen;
using http::SenderRules;

// The rules for a listen address and the -allow-host values. `warning` is set to the
// start-up line when every Host will be accepted.
SenderRules senderRules(std::string_view listenAddr, const std::vector<std::string>& allowHosts,
                        std::string* warning);

// The refusal for a request, or nullopt when it may be served.
std::optional<HttpError> checkSender(const SenderRules& rules, const http::Request& r);

// Content-Security-Policy and friends, set on every answer.
void setPageHeaders(http::Headers& h);
extern const char* const kContentSecurityPolicy;

// Wraps the whole multiplexer: refused requests get their JSON error, the rest reach
// `inner` with the page headers already set.
http::Handler guardSenders(http::Handler inner, SenderRules rules);

}  // namespace bf::core
