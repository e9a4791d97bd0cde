#pragma once
// The SRE control-plane proxy: the browser never holds the control plane's token, so
// every console call goes through here, which adds the bearer token, pins the tenant,
// bounds time and size, and passes the control plane's answer back unchanged.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace bf::client {
class HttpClient;
}

namespace bf::sre {

// The most of an upstream answer read; a longer one is a failed call (a cut JSON body
// would reach the page as a success it cannot read).
inline constexpr size_t kMaxAnswerBytes = 1024 * 1024;
inline constexpr const char* kRedacted = "[redacted]";
inline constexpr std::chrono::seconds kUpstreamTimeout{20};

// Upstream query parameters; a map so the encoded query has its keys in sorted order.
using Query = std::map<std::string, std::string>;

struct Upstream {
  int status = 0;
  std::string body;  // at most kMaxAnswerBytes, the token replaced by kRedacted
};

class SreProxy {
 public:
  // baseURL loses its trailing slashes and tenantID its surrounding white space; the
  // token is kept exactly as given.
  SreProxy(std::string_view baseURL, std::string token, std::string_view tenantID,
           std::chrono::milliseconds timeout = kUpstreamTimeout);
  ~SreProxy();
  SreProxy(const SreProxy&) = delete;
  SreProxy& operator=(const SreProxy&) = delete;

  bool configured() const;
  const std::string& baseURL() const { return baseURL_; }
  const std::string& tenantID() const { return tenantID_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // One upstream call: the status and the body (the token redacted), or the transport
  // failure; a body over kMaxAnswerBytes is a failure. A body, when given, is sent as
  // JSON.
  Result<Upstream> call(const Context& ctx, std::string_view method, std::string_view path,
                        const Query& query, const std::optional<std::string>& body) const;

 private:
  std::string baseURL_, token_, tenantID_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<client::HttpClient> http_;  // safe for concurrent requests
};

// Reads CONTROLPLANE_URL, CONTROLPLANE_ADMIN_TOKEN and SRE_TENANT_ID.
std::shared_ptr<SreProxy> newSREProxy();

// --- the pure parts, unit-tested ---

// The base address without its trailing slashes.
std::string trimBaseURL(std::string_view raw);
// The standard URL query form: keys sorted, keys and values query-escaped, "&"-joined.
std::string encodeQuery(const Query& q);
// base + path, and "?" + the query when there is one.
std::string upstreamURL(std::string_view base, std::string_view path, const Query& q);
// An id as one path segment: escaped, and "." or ".." spelt out so no URL
// normalisation can turn the id into a step up the path.
std::string escapeSegment(std::string_view id);

struct ItemPath {
  std::string id;
  std::string action;
};
// "<prefix>{id}/{action}" split into its two parts; nullopt unless there are exactly two
// with a non-empty id (a trailing slash or an extra segment does not match).
std::optional<ItemPath> splitItemPath(std::string_view path, std::string_view prefix);

// Every occurrence of secret in text replaced by kRedacted (a control plane that echoes
// the request, headers included, must not hand the token to the page).
std::string redactSecret(std::string text, std::string_view secret);

// The browser's approve/reject body without any "tenantId" member (matched regardless
// of case, as lenient decoders match member names): the tenant is the server's alone.
// An empty body stays empty and a body without such a member is passed byte for byte;
// anything but a JSON object is an error.
Result<std::string> withoutTenant(std::string_view body);

// True for a status the page can be given: an informational (1xx) status is no answer,
// and passing one on (101 above all) leaves the browser's connection hanging.
bool finalStatus(int status);

// The URL with the password of its user information, if any, replaced by "xxxxx", for
// showing and for error texts.
std::string redactURL(std::string_view url);

}  // namespace bf::sre
