/*
 * Accepts a WebSocket, reads SPDY frames from it and relays each data stream over a TCP socket of
 * its own. The calling thread runs the read loop, opens connections and writes client bytes to the
 * sockets, while one pump thread per connection carries bytes back. Both sides write to the one
 * WebSocket, so frames go out under a mutex; the connection map has no lock because only the
 * reading thread touches it. A separate handler answers plain HTTP requests with delays derived
 * from a request counter.
 */
#include "portforward.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/api.h"
#include "core/spdy.h"
#include "platform/base/strings.h"

namespace bf::kubesim {

namespace {

// A TCP connection to "host:port" within two seconds; -1 and the reason otherwise.
int dialTcp(const std::string& hostPort, std::string* why) {
  // Splits at the last colon: "web:8080" gives host "web" and port "8080". Only the first resolved
  // address is tried.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    *why = "bad address " + hostPort;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    *why = "no such host " + host;
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : ::connect(fd, res->ai_addr, res->ai_addrlen);
  // Saved at once, because freeaddrinfo and later calls may overwrite errno.
  int err = errno;
  ::freeaddrinfo(res);
  if (rc != 0) {
    *why = std::strerror(err);
    // Lowercases the first letter, so "Connection refused" reads "connection refused" when it ends
    // up inside a longer message.
    if (!why->empty()) (*why)[0] = static_cast<char>(std::tolower(static_cast<unsigned char>((*why)[0])));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE, which would by default end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class Session {
 public:
  Session(std::shared_ptr<http::WebSocket> ws, std::string podName, std::string ns,
          std::function<std::string(int)> resolve, std::function<void()> served)
      : ws_(std::move(ws)),
        pod_(std::move(podName)),
        ns_(std::move(ns)),
        resolve_(std::move(resolve)),
        served_(std::move(served)) {}

  // Blocks until the client disconnects or says goodbye. Pumps capture this, so shutdownAll must
  // join them before the Session is destroyed.
  void run() {
    spdy::FrameReader reader;
    while (true) {
      auto msg = ws_->receive();
      if (!msg) break;
      reader.feed(msg->data);
      bool goneAway = false;
      // One message can hold several frames; those that follow a goodbye in the same message are
      // still handled.
      while (auto f = reader.next()) {
        if (!handle(*f)) goneAway = true;
      }
      if (goneAway) break;
    }
    shutdownAll();
  }

 private:
  // The socket stays open until the pump has been joined. Closing it sooner would let the system
  // reuse the descriptor number while the pump still reads from it.
  struct Conn {
    uint32_t errorStream = 0, dataStream = 0;
    int fd = -1;
    int port = 0;
    std::thread pump;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  // Connections whose relay has ended give back their thread and socket, so a long
  // session with many short connections holds only the live ones.
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = it->second;
      // The pump sets done as its last step, so this join barely holds up the reader.
      if (c.pump.joinable() && *c.done) {
        c.pump.join();
        ::close(c.fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void send(const std::string& frame) {
    std::lock_guard<std::mutex> lk(wmu_);
    (void)ws_->send(http::WsMessage{true, frame});
  }
  // Encoding and sending share one lock hold: SPDY compresses headers with state carried from
  // block to block, so replies must leave in the order they were encoded.
  void reply(uint32_t stream) {
    std::lock_guard<std::mutex> lk(wmu_);
    (void)ws_->send(http::WsMessage{true, spdy::synReply(stream, codec_.encode({}), false)});
  }

  // False once the client has said goodbye.
  bool handle(const spdy::Frame& f) {
    if (!f.control) return onData(f);
    switch (f.type) {
      case spdy::kSynStream:
        onSynStream(f);
        return true;
      case spdy::kPing:
        // A ping goes back with its payload unchanged, so the client can match it by id.
        send(spdy::controlFrame(spdy::kPing, 0, f.payload));
        return true;
      case spdy::kRstStream:
        closeStream(f.streamId);
        return true;
      case spdy::kGoAway:
        return false;
      default:
        return true;  // SETTINGS, WINDOW_UPDATE, HEADERS: nothing to do here
    }
  }

  void onSynStream(const spdy::Frame& f) {
    if (f.payload.size() < 10) return;
    // In SYN_STREAM, two 4-byte stream ids and 2 bytes of priority and slot come before the
    // compressed headers, hence 10.
    auto headers = codec_.decode(std::string_view(f.payload).substr(10));
    if (!headers) {
      send(spdy::rstStream(f.streamId, 1));  // PROTOCOL_ERROR
      return;
    }
    reply(f.streamId);
    reap();
    std::string type = spdy::headerValue(*headers, "streamtype");
    std::string id = spdy::headerValue(*headers, "requestid");
    int port = std::atoi(spdy::headerValue(*headers, "port").c_str());
    // The first stream of a pair creates the entry and the second finds it by the same requestid.
    auto& c = conns_[id];
    c.port = port;
    if (type == "error") {
      c.errorStream = f.streamId;
      return;
    }
    if (type != "data") return;
    c.dataStream = f.streamId;
    std::string target = resolve_(port);
    std::string why = "connection refused";
    int fd = target.empty() ? -1 : dialTcp(target, &why);
    if (fd < 0) {
      // What the kubelet says when nothing listens on the pod's port.
      std::string msg = "error forwarding port " + std::to_string(port) + " to pod " + pod_ +
                        ", uid : failed to connect to localhost:" + std::to_string(port) +
                        " inside namespace \"" + ns_ + "\", IPv4: " + why;
      // Zero means no error stream has been seen yet for this requestid; the client then just sees
      // its data stream end.
      if (c.errorStream) send(spdy::dataFrame(c.errorStream, msg, true));
      send(spdy::dataFrame(c.dataStream, "", true));
      return;
    }
    c.fd = fd;
    // Copied so that the pump never reads conns_, which belongs to the reader thread.
    uint32_t dataStream = c.dataStream, errorStream = c.errorStream;
    c.pump = std::thread([this, fd, dataStream, errorStream, done = c.done] {
      char buf[32768];
      while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a read error finish alike, with an empty final frame on each stream.
        if (n <= 0) break;
        send(spdy::dataFrame(dataStream, std::string_view(buf, static_cast<size_t>(n)), false));
      }
      send(spdy::dataFrame(dataStream, "", true));
      if (errorStream) send(spdy::dataFrame(errorStream, "", true));
      *done = true;
    });
  }

  bool onData(const spdy::Frame& f) {
    for (auto& [id, c] : conns_) {
      if (c.dataStream != f.streamId || c.fd < 0) continue;
      // A client writes a request in one go (kubectl relays each read as one frame), so
      // a frame is a request for the pod's simulated CPU.
      if (!f.payload.empty() && served_) served_();
      // After a failed write, the shutdown wakes the pump from recv, and the pump then ends both
      // streams.
      if (!f.payload.empty() && !sendAll(c.fd, f.payload)) ::shutdown(c.fd, SHUT_RDWR);
      // Closes only the sending half, so the pod can still finish its response.
      if (f.flags & spdy::kFlagFin) ::shutdown(c.fd, SHUT_WR);
    }
    return true;
  }

  void closeStream(uint32_t stream) {
    for (auto& [id, c] : conns_) {
      if ((c.dataStream == stream || c.errorStream == stream) && c.fd >= 0) {
        ::shutdown(c.fd, SHUT_RDWR);
      }
    }
  }

  // All sockets are shut down before the first join, so the pumps wind down together. The
  // WebSocket closes last because they still send their final frames.
  void shutdownAll() {
    for (auto& [id, c] : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& [id, c] : conns_) {
      if (c.pump.joinable()) c.pump.join();
      if (c.fd >= 0) ::close(c.fd);
    }
    (void)ws_->close(1000);
  }

  std::shared_ptr<http::WebSocket> ws_;
  std::string pod_, ns_;
  std::function<std::string(int)> resolve_;
  std::function<void()> served_;
  spdy::HeaderCodec codec_;  // decode: reader thread only; encode: under wmu_
  std::mutex wmu_;
  std::map<std::string, Conn> conns_;  // by requestid; reader thread only
};

}  // namespace

// Both refusals come before the upgrade, while a plain HTTP status can still be sent. After it,
// the call lasts as long as the session.
void servePortForward(http::Request& r, http::ResponseWriter& w, const json::Value& pod,
                      const std::function<std::string(int)>& resolve,
                      const std::function<void()>& served) {
  if (!r.isWebSocketUpgrade()) {
    return writeStatus(w, 400, "port forwarding over a SPDY upgrade is not supported; use WebSocket");
  }
  bool offered = false;
  for (const auto& h : r.headers.values("Sec-WebSocket-Protocol")) {
    // Clients may list several subprotocols, separated by commas or spread over repeated headers.
    for (const auto& p : split(h, ",")) offered = offered || trimSpace(p) == kPortForwardProtocol;
  }
  if (!offered) {
    return writeStatus(w, 400,
                       std::string("unable to upgrade: subprotocol ") + kPortForwardProtocol +
                           " not offered");
  }
  auto upgraded = w.upgradeWebSocket(kPortForwardProtocol);
  if (!upgraded) return;
  Session s(*upgraded, pod["metadata"]["name"].asString(), pod["metadata"]["namespace"].asString(),
            resolve, served);
  s.run();
}

void serveDemoApp(http::Request& r, http::ResponseWriter& w) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1);
  // Seeding from the request number makes the delay repeatable: the same n always gives the same
  // one.
  std::mt19937 rng(static_cast<uint32_t>(n * 2654435761u));
  const std::string& p = r.path;
  // Gives 3 to 17 ms; n = 49, 99 and so on add 120, for 123 to 137. The path checks below replace
  // that sum, so /slow stays within 250 to 349 and health checks at 1.
  int delayMs = 3 + static_cast<int>(rng() % 15);
  if (n % 50 == 49) delayMs += 120;  // now and then a slow one
  if (p == "/slow") delayMs = 250 + static_cast<int>(rng() % 100);
  if (p == "/healthz" || p == "/readyz") delayMs = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (p == "/healthz" || p == "/readyz") return http::writeText(w, 200, "ok\n");
  if (p == "/metrics") {
    // n was taken before the increment, so the first request ever served reports 0 here.
    return http::writeText(w, 200,
                           "# TYPE http_requests_total counter\nhttp_requests_total " +
                               std::to_string(n) + "\n");
  }
  if (startsWith(p, "/status/")) {
    int code = std::atoi(p.c_str() + 8);
    // "/status/404" answers 404; "/status/abc" parses as 0 and "/status/700" is out of range, so
    // both answer 400.
    if (code < 200 || code > 599) code = 400;
    return http::writeText(w, code, "status " + std::to_string(code) + "\n");
  }
  if (p == "/echo") {
    return http::writeText(w, 200, r.body, r.header("Content-Type").empty()
                                               ? "application/octet-stream"
                                               : r.header("Content-Type"));
  }
  json::Writer j;
  j.beginObject().member("ok", true).member("method", r.method);
  j.member("served", static_cast<int64_t>(n)).endObject();
  http::writeText(w, 200, j.str() + "\n", "application/json");
}

}  // namespace bf::kubesim
