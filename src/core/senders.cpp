#include "core/senders.h"

#include <algorithm>
#include <cctype>

#include "core/server.h"

namespace bf::core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// A strict dotted quad ("127.0.0.1"); its first number, or -1.
int dottedQuadFirst(std::string_view s) {
  int parts = 0, first = -1;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t dot = s.find('.', pos);
    std::string_view part = s.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (!allDigits(part) || part.size() > 3) return -1;
    int v = std::stoi(std::string(part));
    if (v > 255) return -1;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4 ? first : -1;
}

bool startsWithApi(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// "http://host:port" → "host:port" (lower case, default port dropped); nullopt for
// anything else ("null", other schemes, paths).
std::optional<std::string> originAuthority(std::string_view origin) {
  std::string o = lower(origin);
  std::string_view v = o;
  std::string_view defaultPort;
  if (v.starts_with("http://")) {
    v.remove_prefix(7);
    defaultPort = ":80";
  } else if (v.starts_with("https://")) {
    v.remove_prefix(8);
    defaultPort = ":443";
  } else {
    return std::nullopt;
  }
  if (v.empty() || v.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  if (v.ends_with(defaultPort)) v.remove_suffix(defaultPort.size());
  return std::string(v);
}

// The Host header as an authority to compare with an Origin's.
std::string hostAuthority(std::string_view host, bool https) {
  std::string h = lower(host);
  std::string_view v = h;
  std::string_view defaultPort = https ? ":443" : ":80";
  if (v.ends_with(defaultPort)) v.remove_suffix(defaultPort.size());
  return std::string(v);
}

}  // namespace

std::optional<std::string> hostName(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string name;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    name = lower(host.substr(0, close + 1));
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      if (!allDigits(host.substr(colon + 1))) return std::nullopt;
      host = host.substr(0, colon);
    }
    name = lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
  }
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    // Host names, IPv4 and bracketed IPv6 literals; nothing that could hide a second
    // name (white space, "@", "/").
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  return name;
}

bool isLoopbackHost(std::string_view name) {
  if (name == "localhost" || name == "[::1]") return true;
  return dottedQuadFirst(name) == 127;
}

bool isLoopbackListen(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.empty()) return false;
  if (host == "::1") return true;
  auto name = hostName(host);
  return name && isLoopbackHost(*name);
}

SenderRules senderRules(std::string_view listenAddr, const std::vector<std::string>& allowHosts,
                        std::string* warning) {
  SenderRules rules;
  for (const auto& h : allowHosts) {
    if (auto n = hostName(h)) rules.allowHosts.push_back(*n);
  }
  if (!isLoopbackListen(listenAddr) && allowHosts.empty()) {
    rules.anyHost = true;
    if (warning) {
      *warning = "warning: listening on " + std::string(listenAddr) +
                 " beyond loopback: requests for any Host are served (use -allow-host NAME to "
                 "name the hosts the dashboard is reached by)\n";
    }
  }
  return rules;
}

bool hostAllowed(const SenderRules& rules, std::string_view hostHeader) {
  if (rules.anyHost) return true;
  auto name = hostName(hostHeader);
  if (!name) return false;
  if (isLoopbackHost(*name)) return true;
  return std::find(rules.allowHosts.begin(), rules.allowHosts.end(), *name) !=
         rules.allowHosts.end();
}

std::optional<HttpError> checkSender(const SenderRules& rules, const http::Request& r) {
  const std::string host = r.header("Host");
  if (!hostAllowed(rules, host)) {
    return httpError(403, "host not allowed: the dashboard answers only to the names it is "
                          "reached by (see -allow-host)");
  }
  if (!startsWithApi(r.path)) return std::nullopt;
  const std::string site = lower(r.header("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") {
    return httpError(403, "cross-site request refused");
  }
  if (r.headers.has("Origin")) {
    auto origin = originAuthority(r.header("Origin"));
    if (!origin || *origin != hostAuthority(host, r.tls) || host.empty()) {
      return httpError(403, "cross-site request refused");
    }
  }
  if (!r.body.empty()) {
    std::string type = r.header("Content-Type");
    type = lower(type.substr(0, type.find(';')));
    type.erase(std::remove_if(type.begin(), type.end(),
                              [](unsigned char c) { return std::isspace(c); }),
               type.end());
    if (type != "application/json") {
      return httpError(415, "Content-Type must be application/json");
    }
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
    setPageHeaders(w.header());
    if (auto refusal = checkSender(rules, r)) {
      writeError(w, refusal->status, refusal->text);
      return;
    }
    inner(r, w);
  };
}

}  // namespace bf::core
