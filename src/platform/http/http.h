#pragma once
// The inbound HTTP side: requests, response writers, the multiplexer and the server.
// Connections wait for requests on one shared I/O thread; each request's handler runs
// on a thread of its own and may block.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace bf::http {

// Header names compare case-insensitively; order of insertion is kept.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value, or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces all values
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return h_; }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
};

class WebSocket;

struct Request {
  std::string method;
  std::string target;    // as received: path plus "?query"
  std::string path;      // percent-decoded path
  std::string rawQuery;  // text after "?", undecoded
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  bool tls = false;
  // Peer certificate subject common name when the client sent a verified cert.
  std::string peerCommonName;
  std::vector<std::string> peerOrganizations;
  // Cancelled when the peer hangs up while the handler runs.
  Context ctx = Context::background();

  // First value of a query parameter (decoded), or "".
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> queryPairs() const;
  std::string header(std::string_view name) const { return headers.get(name); }
  bool isWebSocketUpgrade() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers. Without a Content-Length header the body is
  // sent chunked, so a handler can stream.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (sends a 200 header first if none was sent). False once the
  // peer is gone.
  virtual bool write(std::string_view data) = 0;
  // Pushes what was written so far to the peer (streaming).
  virtual bool flush() = 0;
  virtual bool headerWritten() const = 0;
  // Completes the WebSocket handshake on this connection. `protocol` is the chosen
  // subprotocol ("" for none). On failure nothing was written if the error says so.
  virtual Result<std::shared_ptr<WebSocket>> upgradeWebSocket(std::string_view protocol = {}) = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Convenience for plain answers.
void writeText(ResponseWriter& w, int status, std::string_view text,
               std::string_view contentType = "text/plain; charset=utf-8");
void redirect(ResponseWriter& w, std::string_view location, int status);
std::string statusText(int status);

// Route table: a pattern without a trailing "/" matches that exact path; one with a
// trailing "/" matches that path and everything below it; the longest match wins; a
// request for a prefix pattern's path without the slash is redirected (301) to it.
class Mux {
 public:
  void handle(std::string pattern, Handler h);
  void serve(Request& r, ResponseWriter& w) const;

 private:
  std::map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;  // longest first
};

// WebSocket messages: text or binary.
struct WsMessage {
  bool binary = false;
  std::string data;
};

// A server-side (or client-side) WebSocket. Thread-safe: any thread may call send()
// while another blocks in receive(); the implementation keeps the one-reader,
// one-writer discipline of the underlying stream internally.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Blocks for the next message; an error when the peer closed or the connection
  // broke (the text names the close code and reason when there was one).
  virtual Result<WsMessage> receive() = 0;
  virtual Status send(WsMessage m) = 0;
  // Sends a close frame with code and reason, then shuts the connection down.
  virtual Status close(uint16_t code, std::string_view reason = {}) = 0;
  virtual std::string subprotocol() const = 0;
};

struct TlsConfig {
  std::string certPem;
  std::string keyPem;
  // When set, client certificates signed by this CA are verified and their subject
  // reported on Request; clients without one are still accepted.
  std::string clientCaPem;
};

struct ServerOptions {
  std::optional<TlsConfig> tls;
  // Connections held at once (also kept under half the descriptor limit). At the cap
  // the one that has waited longest for a request is dropped to make room; only when
  // every connection is running a handler does accepting pause.
  size_t maxConnections = 4096;
  size_t maxHeaderBytes = 8 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
  // A new connection (or the TLS handshake) and a started request head must complete
  // within headTimeout; a body within bodyTimeout of its head; a kept-alive connection
  // may wait idleTimeout for its next request; a write that makes no progress for
  // writeTimeout ends the connection.
  std::chrono::milliseconds headTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds writeTimeout{60'000};
  // WebSocket messages from the peer larger than this end the session (close 1009);
  // received messages waiting for receive() are held up to this many bytes before
  // reading from the peer pauses.
  size_t maxWsMessageBytes = 1024 * 1024;
  size_t wsInboxBytes = 4 * 1024 * 1024;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions opts = {});
  ~Server();
  // Binds "host:port" (port 0 picks a free one).
  Status listen(const std::string& addr);
  // The bound port after listen().
  uint16_t port() const;
  // Accepts connections until close() or a listener failure; returns the failure.
  Status serve();
  // Stops accepting and drops connections that wait for a request; requests being
  // handled finish on their own threads.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bf::http
