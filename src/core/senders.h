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

namespace bf::core {

struct SenderRules {
  // Every Host passes (listening beyond loopback with no allowed names given).
  bool anyHost = false;
  // Names allowed besides the loopback ones, lower case, without a port.
  std::vector<std::string> allowHosts;
};

// True for an -addr whose host is a loopback name or address ("127.0.0.1:8088",
// "localhost:80", "[::1]:8088"); false for an empty host (every interface).
bool isLoopbackListen(std::string_view addr);

// The rules for a listen address and the -allow-host values. `warning` is set to the
// start-up line when every Host will be accepted.
SenderRules senderRules(std::string_view listenAddr, const std::vector<std::string>& allowHosts,
                        std::string* warning);

// The host part of a Host header or an -allow-host value: lower case, without the port
// or a trailing dot (IPv6 literals keep their brackets); nullopt when it is malformed.
std::optional<std::string> hostName(std::string_view hostHeader);
bool isLoopbackHost(std::string_view name);
bool hostAllowed(const SenderRules& rules, std::string_view hostHeader);

// The refusal for a request, or nullopt when it may be served.
std::optional<HttpError> checkSender(const SenderRules& rules, const http::Request& r);

// Content-Security-Policy and friends, set on every answer.
void setPageHeaders(http::Headers& h);
extern const char* const kContentSecurityPolicy;

// Wraps the whole multiplexer: refused requests get their JSON error, the rest reach
// `inner` with the page headers already set.
http::Handler guardSenders(http::Handler inner, SenderRules rules);

}  // namespace bf::core
