#pragma once
// Outbound HTTP over libcurl: Context-aware (the transfer is aborted when the context
// ends), connections reused, proxies from the environment or given explicitly, TLS
// material from memory, and per-phase timings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace bf::client {

struct TlsOptions {
  std::string caPem;          // trust these roots instead of the system's when set
  std::string clientCertPem;  // client certificate and key, PEM, from memory
  std::string clientKeyPem;
  bool insecureSkipVerify = false;
  std::string serverName;  // verify the peer against this name instead of the URL's host
};

// Request::proxy for a direct connection whatever the environment says.
inline const std::string kNoProxy = "-";

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  TlsOptions tls;
  // "" takes the environment's proxy settings (HTTPS_PROXY, NO_PROXY, ...);
  // a URL forces that proxy; kNoProxy ("-") forces none.
  std::string proxy;
  std::string basicUser, basicPassword;  // basic auth when basicUser is non-empty
  bool keepAlive = true;                 // false: a fresh connection, closed afterwards
  bool followRedirects = false;
  // Ask for a compressed answer (gzip, deflate) and hand back the decoded body.
  bool acceptCompressed = false;
  // Bound on the whole transfer on top of the context's deadline.
  std::optional<std::chrono::milliseconds> timeout;
  // The most body bytes (after decoding) taken from the answer; 0: no bound. A longer
  // answer, or one whose Content-Length promises more, ends the transfer with the
  // error kBodyTooLarge (a sink has been given at most this many bytes by then).
  size_t maxBodyBytes = 0;
};

// Error::code of an answer whose body is longer than Request::maxBodyBytes.
inline constexpr int kBodyTooLarge = -413;
// Its text: "response body exceeds N bytes".
std::string bodyTooLargeText(size_t limit);

// Phase timings, microseconds from the start of the transfer (curl's *_TIME_T).
struct Timing {
  int64_t dnsUs = 0, connectUs = 0, tlsUs = 0, firstByteUs = 0, totalUs = 0;
  bool reused = false;  // the connection came from the pool
  int redirects = 0;    // redirects followed before the final answer
};

struct Response {
  int status = 0;
  std::string proto;  // the final answer's protocol, as its status line gives it ("HTTP/1.1")
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  Timing timing;
  // A redirect that was not followed: its Location made absolute against the request's
  // URL ("" when the answer is no redirect or names no target).
  std::string redirectUrl;
  std::string header(std::string_view lowerName) const;
};

// What decides where a request goes: scheme and host in lower case, the port as a
// number (the scheme's default when the URL names none).
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};
Result<Origin> originOf(const std::string& url);

// Called with each piece of the body as it arrives; return false to stop.
using BodySink = std::function<bool(std::string_view)>;
// Called once with status and headers before the first body piece.
using HeadSink =
    std::function<void(int status, const std::vector<std::pair<std::string, std::string>>&)>;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request; transport failures and context ends are errors, any HTTP
  // status is a Response. The error text names the failure ("context deadline
  // exceeded" when the context ran out).
  Result<Response> perform(const Context& ctx, const Request& req);
  // Streams the body into `sink` instead of collecting it; Response.body stays empty.
  Result<Response> stream(const Context& ctx, const Request& req, const HeadSink& head,
                          const BodySink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bf::client
