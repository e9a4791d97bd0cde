/*
 * Screens each request before the wrapped handler sees it. guardSenders sets the page headers
 * first, so refusals carry them as well, then asks checkSender for a verdict and either writes the
 * error or passes the request on. The rules are built beforehand by senderRules and kept inside
 * the returned handler.
 */
#include "core/senders.h"

#include "core/server.h"

namespace bf::core {

SenderRules senderRules(std::string_view listenAddr, const std::vector<std::string>& allowHosts,
                        std::string* warning) {
  SenderRules rules = http::senderRules(listenAddr, allowHosts);
  // The warning is left untouched when hosts are restricted, and the caller may pass null to do
  // without it.
  if (rules.anyHost && warning) {
    *warning = "warning: listening on " + std::string(listenAddr) +
               " beyond loopback: requests for any Host are served (use -allow-host NAME to "
               "name the hosts the dashboard is reached by)\n";
  }
  return rules;
}

std::optional<HttpError> checkSender(const SenderRules& rules, const http::Request& r) {
  // Comes first and covers every path, static files included; the checks further down concern the
  // API only.
  if (!hostAllowed(rules, r.header("Host"))) {
    return httpError(403, "host not allowed: the dashboard answers only to the names it is "
                          "reached by (see -allow-host)");
  }
  // Matches "/api" and "/api/pods" but not "/apiary", which a bare prefix test would let in.
  if (!(r.path == "/api" || r.path.starts_with("/api/"))) return std::nullopt;
  if (http::crossSite(r)) return httpError(403, "cross-site request refused");
  // Requests without a body need no content type. For the rest, insisting on JSON shuts out plain
  // HTML forms, which can't send that type.
  if (!r.body.empty() && http::mediaType(r.header("Content-Type")) != "application/json") {
    return httpError(415, "Content-Type must be application/json");
  }
  return std::nullopt;
}

// Only our own origin: scripts, styles, fonts, images and connections (the shell's
// WebSocket included, which 'self' covers). Style attributes in the page's markup need
// 'unsafe-inline' for styles; scripts stay strictly external.
const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

void setPageHeaders(http::Headers& h) {
  h.set("Content-Security-Policy", kContentSecurityPolicy);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");
}

http::Handler guardSenders(http::Handler inner, SenderRules rules) {
  return [inner = std::move(inner), rules = std::move(rules)](http::Request& r,
                                                              http::ResponseWriter& w) {
    // Must precede both branches, since headers set after an answer has begun would come too late.
    setPageHeaders(w.header());
    if (auto refusal = checkSender(rules, r)) {
      writeError(w, refusal->status, refusal->text);
      return;
    }
    inner(r, w);
  };
}

}  // namespace bf::core
