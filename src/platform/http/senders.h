#pragma once
// Who may send a request, judged from its head alone: the Host header against the
// names a server is reached by (a page on another site whose name resolves to loopback
// must not reach it), cross-site requests (a hostile page can send some without asking
// first), and the media type of a body. Shared by every server of ours that has no login
// of its own, or whose login a rebinding page could ride on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace bf::http {

struct SenderRules {
  // Every Host passes (listening beyond loopback with no allowed names given).
  bool anyHost = false;
  // Names allowed besides the loopback ones, lower case, without a port.
  std::vector<std::string> allowHosts;
};

// True for an address whose host is a loopback name or a loopback address literal
// ("127.0.0.1:8088", "localhost:80", "[::1]:8088"); false for an empty host (every
// interface) and for names that merely look like one ("127.evil").
bool isLoopbackListen(std::string_view addr);

// True for a numeric address in the loopback ranges: 127.0.0.0/8, ::1, and IPv4 loopback
// mapped into IPv6. Names are not resolved here: "127.evil" is false.
bool isLoopbackIp(std::string_view ip);

// Whether a listen address ("host:port") binds to loopback only, judged by what its
// host resolves to: a literal by its value, a name by every address it resolves to
// ("localhost" yes, "127.evil" only if its addresses are loopback ones); an empty host
// (every interface) is not. An error when the name does not resolve.
Result<bool> listensOnLoopback(std::string_view addr);

// The rules for a listen address and the allowed names: loopback names and the allowed
// ones; every Host when listening beyond loopback with no names given.
SenderRules senderRules(std::string_view listenAddr, const std::vector<std::string>& allowHosts);

// The host part of a Host header or an allowed name: lower case, without the port or a
// trailing dot (IPv6 literals keep their brackets); nullopt when it is malformed.
std::optional<std::string> hostName(std::string_view hostHeader);
bool isLoopbackHost(std::string_view name);
bool hostAllowed(const SenderRules& rules, std::string_view hostHeader);

// A request a page of another site sent: Sec-Fetch-Site says cross-site or same-site,
// or an Origin header names anything but this server's own authority.
bool crossSite(const Request& r);

// The media type of a Content-Type value: lower case, without parameters or blanks.
std::string mediaType(std::string_view contentType);

}  // namespace bf::http
