/*
 * Judges who may talk to the server: whether an address is loopback, whether a Host header names
 * an accepted host, and whether a browser sent the request from another site. senderRules() turns
 * the listen address and the configured names into rules, and hostAllowed() then tests a request's
 * Host header against them. Both pass names through hostName(), so they compare in one form: lower
 * case, without port or trailing dot. crossSite() works independently of those rules, from the
 * request's own headers. Apart from listensOnLoopback(), which resolves the host, the decisions
 * rest on text alone.
 */
#include "platform/http/senders.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "platform/base/strings.h"

namespace bf::http {

namespace {

bool allDigits(std::string_view s) {
  // Empty text is refused, which rules out "host:" as well as the empty part in "1..2.3".
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// A strict dotted quad ("127.0.0.1"); its first number, or -1.
int dottedQuadFirst(std::string_view s) {
  int parts = 0, first = -1;
  size_t pos = 0;
  // "<=" lets the empty part after a trailing dot be seen and refused, as in "127.0.0.1.".
  while (pos <= s.size()) {
    size_t dot = s.find('.', pos);
    std::string_view part = s.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    // These checks keep std::stoi() from throwing: digits only, at most three of them.
    if (!allDigits(part) || part.size() > 3) return -1;
    int v = std::stoi(std::string(part));
    if (v > 255) return -1;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Short forms fail the count: "127.1" has two parts and gives -1.
  return parts == 4 ? first : -1;
}

// "http://host:port" → "host:port" (lower case, default port dropped); nullopt for
// anything else ("null", other schemes, paths).
std::optional<std::string> originAuthority(std::string_view origin) {
  std::string o = toLower(origin);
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
  // An Origin holds only scheme, host and port; a path, query, fragment or user name makes it
  // unusable.
  if (v.empty() || v.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  // The colon is part of the suffix, so "h:80" becomes "h" while "h:8080" is kept.
  if (v.ends_with(defaultPort)) v.remove_suffix(defaultPort.size());
  return std::string(v);
}

// The Host header as an authority to compare with an Origin's.
std::string hostAuthority(std::string_view host, bool https) {
  std::string h = toLower(host);
  std::string_view v = h;
  std::string_view defaultPort = https ? ":443" : ":80";
  if (v.ends_with(defaultPort)) v.remove_suffix(defaultPort.size());
  return std::string(v);
}

}  // namespace

// Reduces a host with an optional port to its bare name: "Example.COM.:80" gives "example.com" and
// "[::1]:8080" gives "[::1]", brackets kept. An IPv6 address without brackets is refused, because
// the text after its first colon is not a plain number.
std::optional<std::string> hostName(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string name;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    name = toLower(host.substr(0, close + 1));
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      if (!allDigits(host.substr(colon + 1))) return std::nullopt;
      host = host.substr(0, colon);
    }
    name = toLower(host);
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

bool isLoopbackIp(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const unsigned char* b = v6.s6_addr;
  if (std::equal(b, b + 16, kLoop)) return true;
  return std::equal(b, b + 12, kMapped) && b[12] == 127;  // ::ffff:127.x.y.z
}

Result<bool> listensOnLoopback(std::string_view addr) {
  // The last colon separates the port, which also works for an address such as "::1:80".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + std::string(addr) + ": missing port");
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // ":8080" listens on all interfaces, so it is not loopback.
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the lookup from returning each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return Error("lookup " + host + ": no such host");
  }
  // A name may resolve to several addresses; one that is not loopback makes the answer false. The
  // loop has no early return, so the list is always freed.
  bool all = true;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (!inet_ntop(a->ai_family, raw, text, sizeof text) || !isLoopbackIp(text)) all = false;
  }
  freeaddrinfo(found);
  return all;
}

// Decides from the text alone, without a lookup and without an error: a missing port simply gives
// false.
bool isLoopbackListen(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.empty()) return false;
  // hostName() refuses IPv6 without brackets, so this spelling is matched first.
  if (host == "::1") return true;
  auto name = hostName(host);
  return name && isLoopbackHost(*name);
}

SenderRules senderRules(std::string_view listenAddr, const std::vector<std::string>& allowHosts) {
  SenderRules rules;
  for (const auto& h : allowHosts) {
    if (auto n = hostName(h)) rules.allowHosts.push_back(*n);
  }
  rules.anyHost = !isLoopbackListen(listenAddr) && allowHosts.empty();
  return rules;
}

bool hostAllowed(const SenderRules& rules, std::string_view hostHeader) {
  if (rules.anyHost) return true;
  auto name = hostName(hostHeader);
  if (!name) return false;
  // Loopback names pass even when an allow list is set and does not mention them.
  if (isLoopbackHost(*name)) return true;
  return std::find(rules.allowHosts.begin(), rules.allowHosts.end(), *name) !=
         rules.allowHosts.end();
}

bool crossSite(const Request& r) {
  const std::string site = toLower(r.header("Sec-Fetch-Site"));
  // "same-site" means another origin of the same site, such as a sibling subdomain, and is treated
  // as foreign too.
  if (site == "cross-site" || site == "same-site") return true;
  if (r.headers.has("Origin")) {
    const std::string host = r.header("Host");
    auto origin = originAuthority(r.header("Origin"));
    if (!origin || *origin != hostAuthority(host, r.tls) || host.empty()) return true;
  }
  return false;
}

std::string mediaType(std::string_view contentType) {
  // Without a ";" find() gives npos and the whole value is taken; "Text/HTML; charset=utf-8"
  // becomes "text/html".
  std::string type = toLower(contentType.substr(0, contentType.find(';')));
  type.erase(std::remove_if(type.begin(), type.end(),
                            [](unsigned char c) { return std::isspace(c); }),
             type.end());
  return type;
}

}  // namespace bf::http
