/*
 * Makes the calls to the SRE control plane and holds the text handling they rest on.
 * SreProxy::call builds the URL, refuses a bad scheme or token before sending, streams the answer
 * into memory under a size limit and removes the token from it. The free functions escape ids,
 * split item paths, drop tenant members and hide passwords; they keep no state, and the handlers
 * use several of them directly. The proxy's own settings are fixed at construction, and
 * configured() tells whether they are complete.
 */
#include "sre/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "core/dotenv.h"
#include "platform/base/strings.h"
#include "platform/client/client.h"
#include "platform/json/value.h"

namespace bf::sre {

namespace {

// The scheme of a URL in lower case, or "" when it has none.
std::string schemeOf(std::string_view url) {
  // An address without a scheme can still seem to have one: "host:8080" gives "host", which call
  // then refuses by name.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view s = url.substr(0, colon);
  auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
  };
  if (!std::all_of(s.begin(), s.end(), ok) || !std::isalpha(static_cast<unsigned char>(s[0])))
    return {};
  return toLower(s);
}

// "GET" -> "Get": the way failed calls are named in error texts.
std::string opName(std::string_view method) {
  std::string op = toLower(method);
  // The arithmetic holds for a first character from a to z, which a method name has once lowered.
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// A line break inside the value would end the header early and start another, so control
// characters are refused; a tab is allowed.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace

std::string trimBaseURL(std::string_view raw) {
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  return std::string(raw);
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += urlEscapeQuery(k);
    out += '=';
    out += urlEscapeQuery(v);
  }
  return out;
}

std::string upstreamURL(std::string_view base, std::string_view path, const Query& q) {
  std::string url(base);
  url += path;
  if (!q.empty()) {
    url += '?';
    url += encodeQuery(q);
  }
  return url;
}

std::string escapeSegment(std::string_view id) {
  // Dots are ordinary characters to URL escaping, so these two ids need their own cases.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return urlEscapePath(id);
}

std::optional<ItemPath> splitItemPath(std::string_view path, std::string_view prefix) {
  if (!startsWith(path, prefix)) return std::nullopt;
  auto parts = split(path.substr(prefix.size()), "/");
  // "7/diagnose" gives two parts and passes; "7/diagnose/" gives three and does not. The action
  // may still be empty here, so callers must compare it with the ones they know.
  if (parts.size() != 2 || parts[0].empty()) return std::nullopt;
  return ItemPath{parts[0], parts[1]};
}

std::string redactSecret(std::string text, std::string_view secret) {
  // An empty secret would be found at every position and the loop would not end.
  if (secret.empty()) return text;
  const std::string_view mark = kRedacted;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), mark);
    // Moves past the mark just written. A secret that is itself part of the mark, such as "red",
    // would otherwise be found again without end.
    pos += mark.size();
  }
  return text;
}

Result<std::string> withoutTenant(std::string_view body) {
  if (trimSpace(body).empty()) return std::string(body);
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  if (!doc->isObject()) return Error("the body must be a JSON object");
  auto& members = doc->mutableObject();
  bool found = false;
  for (auto it = members.begin(); it != members.end();) {
    // The loop goes on after a match, so "tenantId" and "TENANTID" in the same body are both
    // removed.
    if (toLower(it->first) == "tenantid") {
      it = members.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  // Returns the original text, since writing the parsed document out again could change its
  // spacing or number forms.
  if (!found) return std::string(body);
  return doc->dump();
}

bool finalStatus(int status) { return status >= 200; }

std::string redactURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  // The authority ends at the first of these characters, so an "@" later in the path or query is
  // not taken for the end of the user information.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last "@" is the separator, because a password may contain one unescaped. "user:abc@host"
  // becomes "user:xxxxx@host".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userinfo.substr(0, colon);
  out += ":xxxxx";
  // start + at is the position of the "@" itself, so it is kept.
  out += url.substr(start + at);
  return out;
}

SreProxy::SreProxy(std::string_view baseURL, std::string token, std::string_view tenantID,
                   std::chrono::milliseconds timeout)
    : baseURL_(trimBaseURL(baseURL)),
      token_(std::move(token)),
      tenantID_(trimSpace(tenantID)),
      timeout_(timeout),
      http_(std::make_unique<client::HttpClient>()) {}

// Defined here because the header only declares HttpClient, and unique_ptr needs the full type to
// delete it.
SreProxy::~SreProxy() = default;

bool SreProxy::configured() const {
  return !baseURL_.empty() && !token_.empty() && !tenantID_.empty();
}

Result<Upstream> SreProxy::call(const Context& ctx, std::string_view method, std::string_view path,
                                const Query& query, const std::optional<std::string>& body) const {
  const std::string url = upstreamURL(baseURL_, path, query);
  // Failures name the call the way the operator configured it, minus any password.
  auto failed = [&](std::string_view why) {
    return Error(opName(method) + " " + quoteGo(redactURL(url)) + ": " + std::string(why));
  };
  // Only web addresses: curl would otherwise read files or speak other protocols.
  const std::string scheme = schemeOf(baseURL_);
  if (scheme != "http" && scheme != "https") {
    return failed("unsupported protocol scheme " + quoteGo(scheme));
  }
  if (!validHeaderValue(token_)) return failed("invalid header field value for Authorization");

  client::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  // Redirects come back to the browser as they are: following one could carry the
  // token to another host.
  req.followRedirects = false;
  req.timeout = timeout_;
  req.maxBodyBytes = kMaxAnswerBytes;

  Upstream up;
  // Separates a failure before any status arrived, which is an error, from a break in the body,
  // which keeps the status and the bytes so far.
  bool gotHead = false;
  auto head = [&](int status, const std::vector<std::pair<std::string, std::string>>&) {
    gotHead = true;
    up.status = status;
  };
  auto sink = [&](std::string_view piece) {
    up.body.append(piece);
    return true;
  };
  auto res = http_->stream(ctx, req, head, sink);
  if (!res.ok()) {
    // A read that breaks off mid-body still hands back what arrived; one that went
    // past the bound does not.
    if (!gotHead || res.error().code == client::kBodyTooLarge) return failed(res.error().text);
  } else {
    up.status = res->status;
  }
  // Done on the joined body, because the token could be split across two pieces in the sink.
  up.body = redactSecret(std::move(up.body), token_);
  return up;
}

std::shared_ptr<SreProxy> newSREProxy() {
  return std::make_shared<SreProxy>(core::envOr("CONTROLPLANE_URL"), core::envOr("CONTROLPLANE_ADMIN_TOKEN"),
                                    core::envOr("SRE_TENANT_ID"));
}

}  // namespace bf::sre
