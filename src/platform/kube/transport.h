#pragma once
// The authenticated HTTP transport to one API server: the HttpClient plus the user's
// credentials (static or bearer token, token file re-read when it changes, basic auth,
// client certificate, exec credential plugin with its cached answer). Shared by the
// typed client, the metrics client and anything else that talks to the same server.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/client/client.h"
#include "platform/kube/rest_config.h"

namespace bf::kube {

// What a request to the API server must carry: TLS material and headers. Callers that
// open their own connections (WebSocket exec) use this; it holds secrets, so never log it.
struct AuthMaterial {
  client::TlsOptions tls;
  std::vector<std::pair<std::string, std::string>> headers;  // Authorization when any
  std::string basicUser, basicPassword;
};

class Transport {
 public:
  explicit Transport(RestConfig cfg);
  const RestConfig& config() const { return cfg_; }
  // Scheme, host and port (and path prefix) without a trailing slash.
  const std::string& baseUrl() const { return base_; }

  // The credentials for the next request (runs the exec plugin when its answer is
  // missing or expired).
  Result<AuthMaterial> auth(const Context& ctx);
  // Forgets the plugin's answer so the next auth() runs it again (after a 401).
  void invalidate();
  bool usesExec() const { return cfg_.exec.has_value(); }

  // One request to `path` (absolute) with an encoded `query`; any HTTP status is a
  // Response. A 401 with an exec plugin re-runs the plugin once and retries.
  // A GET that arrives while the same GET is on its way shares its answer instead of
  // asking again: many pages polling the same lists cost the API server one answer.
  // Should the first caller's context end mid-read, the others read for themselves.
  Result<client::Response> perform(const Context& ctx, const std::string& method,
                                   const std::string& path, const std::string& query,
                                   const std::string& body = {},
                                   const std::string& contentType = {});
  // GET whose body goes to `sink` piece by piece when the answer is 2xx; otherwise the
  // answer is collected and returned in Response.body for the error text.
  Result<client::Response> stream(const Context& ctx, const std::string& path,
                                  const std::string& query,
                                  const std::function<bool(std::string_view)>& sink);

  client::HttpClient& http() { return http_; }

  // Callers waiting for another's identical GET right now (for tests and diagnostics).
  size_t sharedReadWaiters() const;

 private:
  struct Flight;
  Result<client::Response> performOnce(const Context& ctx, const std::string& method,
                                       const std::string& path, const std::string& query,
                                       const std::string& body, const std::string& contentType);
  struct ExecCredential {
    std::string token, certPem, keyPem;
    int64_t expiresUnix = 0;  // 0: no expiry given
  };
  Result<ExecCredential> runExec(const Context& ctx);
  Result<std::string> fileToken();
  Result<client::Request> buildRequest(const Context& ctx, const std::string& method,
                                       const std::string& path, const std::string& query,
                                       const std::string& body, const std::string& contentType);

  RestConfig cfg_;
  std::string base_;
  client::HttpClient http_;

  std::mutex execMu_;  // one plugin run at a time; others wait for its answer
  std::optional<ExecCredential> execCred_;

  std::mutex fileMu_;
  std::string fileToken_;
  int64_t fileStamp_ = -1;  // mtime in ns of the token file when it was read
  uint64_t fileIno_ = 0;

  mutable std::mutex flightsMu_;  // the GETs on their way, by path and query
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

// Builds the base URL of a configuration: a host without a scheme gets https when TLS
// is configured, else http (as client libraries do). Errors for an empty or bad host.
Result<std::string> serverBaseUrl(const RestConfig& cfg);

std::string base64Encode(std::string_view in);

}  // namespace bf::kube
