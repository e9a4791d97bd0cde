#pragma once
// The client side of WebSocket: dials ws:// or wss:// (http:// and https:// are taken
// as their WebSocket forms) and returns the same thread-safe WebSocket the server gives.
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace bf::http {

struct WsTlsOptions {
  std::string caPem;  // trust these roots instead of the system's when set
  std::string clientCertPem, clientKeyPem;
  std::string serverName;  // verify the peer against this name instead of the URL's host
  bool insecureSkipVerify = false;
};

// Connects and completes the handshake within the context's deadline. A refused
// handshake is an error whose text holds the HTTP status and the answer's body and
// whose code is the status.
Result<std::shared_ptr<WebSocket>> dialWebSocket(const Context& ctx, const std::string& url,
                                                 const Headers& headers,
                                                 const std::vector<std::string>& subprotocols,
                                                 const WsTlsOptions& tls);

}  // namespace bf::http
