// WebSocket sessions on both sides. A session's stream runs on one I/O thread (the
// server's shared one, or a dialled session's own): one read loop feeds an inbox, one
// write queue drains in order, so the stream never sees two readers or two writers
// while any thread may call in.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/http/keepalive.h"
#include "platform/http/ws_client.h"
#include "platform/http/ws_internal.h"

namespace bf::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Zero means no pings. acceptOn reads it once for each session, so a new value reaches only
// sessions accepted after it was set.
std::atomic<int64_t> serverPingMillis{0};

// Frames go out in pieces of at most this size, as the shell's terminal chunks do.
constexpr size_t kBufferBytes = 4096;
// Messages held for a slow receiver before the session stops reading from the peer;
// the byte bound is per session.
constexpr size_t kInboxLimit = 64;
// What a dialled session accepts: a cluster's exec output arrives in chunks far below.
constexpr size_t kClientMessageMax = 16 * 1024 * 1024;
constexpr size_t kClientInboxBytes = 16 * 1024 * 1024;

std::string closeCodeName(uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

// Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; a code without a
// known name shows just the number.
std::string closeText(uint16_t code, std::string_view reason) {
  std::string t = "websocket: close " + std::to_string(code);
  std::string name = closeCodeName(code);
  if (!name.empty()) t += " (" + name + ")";
  if (!reason.empty()) t += ": " + std::string(reason);
  return t;
}

// Shared by the Session and by pending handlers, which hold a shared_ptr so that the Core lives
// until its last operation has completed. The mutex guards inbox, inboxBytes, readErr and
// readPaused. The stream, the outbox, the write flags and the timers belong to the I/O thread and
// take no lock, so other threads have to post their work to ioc.
template <class NextLayer>
struct Core : std::enable_shared_from_this<Core<NextLayer>> {
  // Declared first so it is destroyed last, after the stream that uses it.
  std::shared_ptr<asio::io_context> ioc;
  std::shared_ptr<ssl::context> sslCtx;
  websocket::stream<NextLayer> ws;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  size_t inboxBytes = 0;
  size_t inboxLimitBytes = kClientInboxBytes;
  size_t maxMessage = kClientMessageMax;
  // Set once, when the read loop ends, and never cleared.
  std::optional<Error> readErr;
  // True while no read is pending because the inbox is full; whoever clears it must start the next
  // read.
  bool readPaused = false;

  struct Out {
    bool isClose = false;
    WsMessage msg;
    uint16_t code = 0;
    std::string reason;
    std::shared_ptr<std::promise<Status>> done;
  };
  std::deque<Out> outbox;  // touched on the io thread only
  // True from the start of a write until the queue is empty; enqueue starts writeNext itself only
  // while this is false.
  bool writing = false;
  bool closeSent = false;
  // A close waits behind a write the peer does not take (its buffers are full) only
  // this long; then the connection is cut, which also fails the stuck write.
  std::optional<asio::steady_timer> closeTimer;
  beast::flat_buffer rbuf;
  // Keepalive (server sessions with a ping interval): pings sent since the peer last
  // answered one; at two the connection is taken for dead.
  std::chrono::milliseconds pingInterval{0};
  std::optional<asio::steady_timer> pingTimer;
  int unansweredPings = 0;
  bool pinging = false;
  bool stopped = false;

  template <class... Args>
  Core(std::shared_ptr<asio::io_context> c, std::shared_ptr<ssl::context> sc, Args&&... args)
      : ioc(std::move(c)), sslCtx(std::move(sc)), ws(std::forward<Args>(args)...) {}

  // Called by Session once the handshake is over and before the first read or write. maxMessage
  // has to be set before that, as it is handed to the stream here.
  void configure() {
    ws.auto_fragment(true);
    ws.read_message_max(maxMessage);
    ws.write_buffer_bytes(kBufferBytes);
    // Bound the closing handshake: a peer that never answers our close frame must not
    // hold the session open.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(2),
                                                  websocket::stream_base::none(), false});
    // Runs on the I/O thread, inside a read: any pong answers our pings.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) unansweredPings = 0;
    });
  }

  // On the I/O thread.
  void startPings() {
    if (pingInterval.count() <= 0) return;
    pingTimer.emplace(*ioc);
    schedulePing();
  }

  // Each run of the timer sends a ping and sets the timer again. With an interval of 30 seconds
  // and a silent peer, pings go out at 30 and 60 seconds and the connection is cut at 90. A pong
  // in between sets the count back to zero.
  void schedulePing() {
    pingTimer->expires_after(pingInterval);
    pingTimer->async_wait([self = this->shared_from_this()](error_code ec) {
      // A handler already queued when its timer is cancelled still runs without an error, so
      // stopped is tested as well.
      if (ec || self->stopped || self->closeSent) return;
      {
        std::lock_guard<std::mutex> lk(self->mu);
        // Nothing is read while the receiver lags, so no pong can arrive: wait for it.
        if (self->readErr) return;
        if (self->readPaused) return self->schedulePing();
      }
      if (self->unansweredPings >= 2) {
        // Two pings went unanswered: the peer or the path to it is gone.
        self->shutdownSocket();
        return;
      }
      ++self->unansweredPings;
      // Beast allows one ping in flight. If the last one is still stuck behind a full socket none
      // is added, but the interval was counted above, so a peer that takes no data is cut as well.
      if (!self->pinging) {
        self->pinging = true;
        self->ws.async_ping({}, [self](error_code) { self->pinging = false; });
      }
      self->schedulePing();
    });
  }

  void startRead() {
    ws.async_read(rbuf,
                  [self = this->shared_from_this()](error_code ec, size_t) { self->onRead(ec); });
  }

  // An error ends the read loop for good, a full inbox pauses it, and otherwise the next read
  // starts. Starting it with the mutex held cannot deadlock, because Asio does not run a
  // completion handler inside the initiating call.
  void onRead(error_code ec) {
    std::lock_guard<std::mutex> lk(mu);
    if (ec) {
      if (ec == websocket::error::closed) {
        auto cr = ws.reason();
        readErr = Error(closeText(cr.code, std::string_view(cr.reason.data(), cr.reason.size())),
                        cr.code);
      } else if (ec == websocket::error::message_too_big) {
        // Beast already sent the close frame (1009); the session is over.
        readErr = Error(closeText(1009, "message too big"), 1009);
      } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
                 ec == ssl::error::stream_truncated) {
        // The stream ended without a close frame. 1006 is reserved for reporting this locally and
        // is not sent on the wire.
        readErr = Error(closeText(1006, "unexpected EOF"), 1006);
      } else {
        readErr = Error("websocket: " + ec.message());
      }
      cv.notify_all();
      return;
    }
    WsMessage m;
    m.binary = ws.got_binary();
    m.data = beast::buffers_to_string(rbuf.data());
    rbuf.consume(rbuf.size());
    // A big message's buffer is not kept for the next, small one.
    if (rbuf.capacity() > 64 * 1024) rbuf.shrink_to_fit();
    inboxBytes += m.data.size();
    inbox.push_back(std::move(m));
    cv.notify_all();
    // Tested after the message is stored, so the bytes may pass the limit by up to one message,
    // but nothing is dropped.
    if (inbox.size() >= kInboxLimit || inboxBytes >= inboxLimitBytes) {
      readPaused = true;  // resumed by receive() once the reader catches up
      return;
    }
    startRead();
  }

  // Blocks until there is a message or reading has ended. Messages already queued are handed out
  // before the error, which is then returned on each later call.
  Result<WsMessage> receive() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return !inbox.empty() || readErr.has_value(); });
    if (inbox.empty()) return *readErr;
    WsMessage m = std::move(inbox.front());
    inbox.pop_front();
    inboxBytes -= m.data.size();
    // Reading resumes only below half of both limits, so at 31 messages or fewer, to avoid
    // switching on and off with each message. Clearing the flag under the mutex lets just one
    // caller start the read, and it is posted because the stream belongs to the I/O thread.
    if (readPaused && inbox.size() < kInboxLimit / 2 && inboxBytes < inboxLimitBytes / 2) {
      readPaused = false;
      asio::post(*ioc, [self = this->shared_from_this()] { self->startRead(); });
    }
    return m;
  }

  // Blocks the caller until the frame is written or has failed, so it must not be called on the
  // I/O thread, which would then wait for itself. The posts run in order, which keeps frames in
  // the order they were queued.
  Status enqueue(Out out) {
    auto done = std::make_shared<std::promise<Status>>();
    auto fut = done->get_future();
    out.done = done;
    asio::post(*ioc, [self = this->shared_from_this(), out = std::move(out)]() mutable {
      bool isClose = out.isClose;
      self->outbox.push_back(std::move(out));
      if (!self->writing) {
        self->writeNext();
      } else if (isClose && !self->closeTimer) {
        // Needed only when the close finds a write in progress; on an idle stream it is sent at
        // once, and the stream's own timeout covers the closing handshake.
        self->closeTimer.emplace(*self->ioc, std::chrono::seconds(2));
        self->closeTimer->async_wait([self](error_code ec) {
          if (!ec && !self->closeSent) self->shutdownSocket();
        });
      }
    });
    return fut.get();
  }

  // Sends the front of the queue; finishWrite removes it and calls this again. The item stays in
  // the deque meanwhile, as async_write uses its bytes in place, and adding at the back of a deque
  // leaves references to the front valid.
  void writeNext() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    Out& o = outbox.front();
    // Whatever was queued behind a close fails here, one by one, until the queue is empty.
    if (closeSent) return finishWrite(Error("websocket: close sent"));
    if (o.isClose) {
      // Set before the frame goes out, so that no ping or message is started after it.
      closeSent = true;
      // A control frame holds at most 125 bytes and the code takes two, which leaves 123 for the
      // reason.
      if (o.reason.size() > 123) {
        // Too long for a control frame: nothing is sent, the connection just ends.
        shutdownSocket();
        return finishWrite(Error("websocket: invalid control frame"));
      }
      websocket::close_reason cr(static_cast<websocket::close_code>(o.code), o.reason);
      ws.async_close(cr, [self = this->shared_from_this()](error_code ec) {
        self->shutdownSocket();
        self->finishWrite(ec ? Status(Error("websocket: close: " + ec.message())) : Status());
      });
      return;
    }
    ws.text(!o.msg.binary);
    ws.async_write(
        asio::buffer(o.msg.data), [self = this->shared_from_this()](error_code ec, size_t) {
          if (ec == websocket::error::closed) {
            self->finishWrite(Error("websocket: close sent"));
          } else {
            self->finishWrite(ec ? Status(Error("websocket: " + ec.message())) : Status());
          }
        });
  }

  void finishWrite(Status s) {
    Out o = std::move(outbox.front());
    outbox.pop_front();
    o.done->set_value(std::move(s));
    writeNext();
  }

  // Cuts the TCP socket beneath the TLS and WebSocket layers, without a close frame. Pending
  // operations then complete with an error and let go of their references to the Core. Errors are
  // ignored, so a second call does no harm. Runs on the I/O thread, or on the dialling or
  // accepting thread before a Session exists.
  void shutdownSocket() {
    error_code ec;
    stopped = true;
    if (closeTimer) closeTimer->cancel();
    if (pingTimer) pingTimer->cancel();
    auto& sock = beast::get_lowest_layer(ws);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

// The handle that callers hold. It adds to the Core a work guard, which keeps run() from returning
// while nothing is pending, and for a dialled session the thread.
template <class NextLayer>
class Session final : public WebSocket {
 public:
  // ownThread: the session runs its context on a thread of its own (a dialled session);
  // otherwise the context is the server's, already run by its I/O thread.
  Session(std::shared_ptr<Core<NextLayer>> core, std::string protocol, bool ownThread)
      : core_(std::move(core)),
        protocol_(std::move(protocol)),
        guard_(asio::make_work_guard(*core_->ioc)) {
    core_->configure();
    if (ownThread) {
      // A dial that ran the context dry left it stopped; nobody else runs it now.
      core_->ioc->restart();
    }
    asio::post(*core_->ioc, [c = core_] {
      c->startRead();
      c->startPings();
    });
    if (ownThread) thread_ = std::thread([ioc = core_->ioc] { ioc->run(); });
  }

  // The shutdown is posted before the guard is released; the other way round, run() could return
  // while reading is paused and the shutdown would never execute. A dialled session then joins its
  // thread, so it must not be destroyed on that thread. A server session does not wait, and its
  // Core goes when the last handler has run.
  ~Session() override {
    asio::post(*core_->ioc, [c = core_] { c->shutdownSocket(); });
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Result<WsMessage> receive() override { return core_->receive(); }

  Status send(WsMessage m) override {
    typename Core<NextLayer>::Out o;
    o.msg = std::move(m);
    return core_->enqueue(std::move(o));
  }

  Status close(uint16_t code, std::string_view reason) override {
    typename Core<NextLayer>::Out o;
    o.isClose = true;
    o.code = code;
    o.reason = std::string(reason);
    return core_->enqueue(std::move(o));
  }

  std::string subprotocol() const override { return protocol_; }

 private:
  std::shared_ptr<Core<NextLayer>> core_;
  std::string protocol_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Answers an upgrade request that has already been read, synchronously on the calling thread. The
// socket is moved into the Core, so the caller has lost it even if the handshake fails.
template <class NextLayer>
Result<std::shared_ptr<WebSocket>> acceptOn(std::shared_ptr<asio::io_context> ioc, NextLayer&& sock,
                                            const detail::BeastRequest& req,
                                            const std::string& protocol,
                                            const detail::WsLimits& limits) {
  auto core = std::make_shared<Core<NextLayer>>(std::move(ioc), nullptr, std::move(sock));
  core->maxMessage = limits.maxMessageBytes;
  core->inboxLimitBytes = limits.inboxBytes;
  core->pingInterval = std::chrono::milliseconds(serverPingMillis.load());
  core->ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    if (!protocol.empty()) res.set(bhttp::field::sec_websocket_protocol, protocol);
  }));
  error_code ec;
  core->ws.accept(req, ec);
  if (ec) {
    core->shutdownSocket();
    return Error("websocket: handshake failed: " + ec.message());
  }
  return std::shared_ptr<WebSocket>(std::make_shared<Session<NextLayer>>(core, protocol, false));
}

// Runs the io_context on the calling thread until the operation started by `start`
// completes; when the context ends first, `cancel` aborts it.
error_code runOp(asio::io_context& ioc, const Context& ctx,
                 const std::function<void(std::function<void(error_code)>)>& start,
                 const std::function<void()>& cancel, bool& cancelled) {
  // Filled through a reference by the completion handler. The loop therefore goes on after a
  // cancel until that handler has run, so it cannot write to this frame after the return.
  std::optional<error_code> result;
  start([&](error_code ec) { result = ec; });
  // An earlier operation may have left the context stopped for lack of work, and then it would run
  // nothing.
  ioc.restart();
  while (!result) {
    if (!cancelled && ctx.done()) {
      cancelled = true;
      cancel();
    }
    // Waits at most 20 ms at a time, so that a cancelled ctx is noticed soon even when nothing
    // happens on the socket.
    ioc.run_one_for(std::chrono::milliseconds(20));
  }
  return *result;
}

struct ParsedUrl {
  bool tls = false;
  std::string host, port, target;
};

Result<ParsedUrl> parseWsUrl(const std::string& url) {
  ParsedUrl u;
  auto sep = url.find("://");
  if (sep == std::string::npos) return Error("websocket: malformed URL " + url);
  const std::string scheme = toLower(url.substr(0, sep));
  if (scheme == "wss" || scheme == "https") {
    u.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return Error("websocket: unsupported URL scheme " + scheme);
  }
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Error("websocket: malformed URL " + url);
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      u.port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Error("websocket: malformed URL " + url);
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

template <class NextLayer>
Result<std::shared_ptr<WebSocket>> handshakeClient(const Context& ctx,
                                                   std::shared_ptr<Core<NextLayer>> core,
                                                   const ParsedUrl& u, const Headers& headers,
                                                   const std::vector<std::string>& subprotocols,
                                                   bool& cancelled) {
  std::string offered;
  for (const auto& p : subprotocols) offered += (offered.empty() ? "" : ", ") + p;
  core->ws.set_option(
      websocket::stream_base::decorator([&headers, offered](websocket::request_type& req) {
        req.set(bhttp::field::user_agent, "brackenfold");
        for (const auto& [k, v] : headers.all()) req.insert(k, v);
        // Since set() replaces, a protocol header among the caller's own headers gives way to the
        // offered list.
        if (!offered.empty()) req.set(bhttp::field::sec_websocket_protocol, offered);
      }));
  bool defaultPort = (u.tls && u.port == "443") || (!u.tls && u.port == "80");
  // A colon in the host means an IPv6 address, which needs its brackets back in the Host header:
  // "::1" with port 8443 becomes "[::1]:8443". A default port is left out.
  bool v6 = u.host.find(':') != std::string::npos;
  std::string hostHeader = v6 ? "[" + u.host + "]" : u.host;
  if (!defaultPort) hostHeader += ":" + u.port;

  websocket::response_type res;
  error_code ec = runOp(
      *core->ioc, ctx,
      [&](auto done) { core->ws.async_handshake(res, hostHeader, u.target, done); },
      [&] { core->shutdownSocket(); }, cancelled);
  // Later operations run on the session's own thread; the decorator's captures die here.
  core->ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  // Tested before ec, because the cut made by the cancel also shows up there as an error.
  if (cancelled) return ctx.err();
  if (ec) {
    core->shutdownSocket();
    if (ec == websocket::error::upgrade_declined || res.result_int() != 101) {
      int status = static_cast<int>(res.result_int());
      std::string text = "websocket: bad handshake: " + std::to_string(status);
      std::string reason(res.reason());
      if (!reason.empty()) text += " " + reason;
      if (!res.body().empty()) text += ": " + res.body();
      return Error(text, status);
    }
    return Error("websocket: handshake: " + ec.message());
  }
  // The server may choose none, and the session then reports an empty subprotocol.
  std::string chosen(res[bhttp::field::sec_websocket_protocol]);
  if (!chosen.empty() &&
      std::find(subprotocols.begin(), subprotocols.end(), chosen) == subprotocols.end()) {
    core->shutdownSocket();
    return Error("websocket: the server chose a subprotocol that was not offered: " + chosen);
  }
  return std::shared_ptr<WebSocket>(std::make_shared<Session<NextLayer>>(core, chosen, true));
}

}  // namespace

namespace detail {

Result<std::shared_ptr<WebSocket>> acceptWebSocket(std::shared_ptr<asio::io_context> ioc,
                                                   TcpSocket&& sock, const BeastRequest& req,
                                                   const std::string& protocol,
                                                   const WsLimits& limits) {
  return acceptOn(std::move(ioc), std::move(sock), req, protocol, limits);
}

Result<std::shared_ptr<WebSocket>> acceptWebSocket(std::shared_ptr<asio::io_context> ioc,
                                                   TlsSocket&& sock, const BeastRequest& req,
                                                   const std::string& protocol,
                                                   const WsLimits& limits) {
  return acceptOn(std::move(ioc), std::move(sock), req, protocol, limits);
}

}  // namespace detail

// Lookup, TCP connect, TLS where asked for and the upgrade run one after the other on the calling
// thread, and each gives up when ctx ends. A thread is started only once all have succeeded.
Result<std::shared_ptr<WebSocket>> dialWebSocket(const Context& ctx, const std::string& url,
                                                 const Headers& headers,
                                                 const std::vector<std::string>& subprotocols,
                                                 const WsTlsOptions& tls) {
  if (ctx.done()) return ctx.err();
  auto parsed = parseWsUrl(url);
  if (!parsed) return parsed.error();
  const ParsedUrl& u = *parsed;
  auto ioc = std::make_shared<asio::io_context>(1);
  bool cancelled = false;

  // Resolution runs on a context of its own: its helper thread ends with the lookup
  // instead of living as long as the session.
  tcp::resolver::results_type endpoints;
  error_code ec;
  {
    asio::io_context rioc(1);
    tcp::resolver resolver(rioc);
    ec = runOp(
        rioc, ctx,
        [&](auto done) {
          resolver.async_resolve(u.host, u.port, [&, done](error_code e, auto results) {
            endpoints = results;
            done(e);
          });
        },
        [&] { resolver.cancel(); }, cancelled);
  }
  if (cancelled) return ctx.err();
  if (ec) return Error("websocket: dial tcp: lookup " + u.host + ": " + ec.message());

  tcp::socket sock(*ioc);
  ec = runOp(
      *ioc, ctx,
      [&](auto done) {
        asio::async_connect(sock, endpoints,
                            [done](error_code e, const tcp::endpoint&) { done(e); });
      },
      [&] {
        error_code ignored;
        sock.close(ignored);
      },
      cancelled);
  if (cancelled) return ctx.err();
  if (ec) return Error("websocket: dial tcp " + u.host + ":" + u.port + ": " + ec.message());
  sock.set_option(tcp::no_delay(true), ec);

  if (!u.tls) {
    auto core = std::make_shared<Core<detail::TcpSocket>>(ioc, nullptr, std::move(sock));
    return handshakeClient(ctx, core, u, headers, subprotocols, cancelled);
  }

  auto sslCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(sslCtx->native_handle(), TLS1_2_VERSION);
  // A given CA replaces the system's roots instead of adding to them.
  if (!tls.caPem.empty()) {
    sslCtx->add_certificate_authority(asio::buffer(tls.caPem), ec);
    if (ec) return Error("websocket: tls: loading CA: " + ec.message());
  } else {
    sslCtx->set_default_verify_paths(ec);
  }
  // Certificate and key go together: giving just one of them ends in the error below.
  if (!tls.clientCertPem.empty() || !tls.clientKeyPem.empty()) {
    sslCtx->use_certificate_chain(asio::buffer(tls.clientCertPem), ec);
    if (!ec) sslCtx->use_private_key(asio::buffer(tls.clientKeyPem), ssl::context::pem, ec);
    if (ec) return Error("websocket: tls: loading client certificate: " + ec.message());
  }
  // One name serves both the certificate check and SNI. With serverName the URL can hold an
  // address or alias that the certificate does not list.
  const std::string verifyName = tls.serverName.empty() ? u.host : tls.serverName;
  auto core = std::make_shared<Core<detail::TlsSocket>>(ioc, sslCtx, std::move(sock), *sslCtx);
  auto& stream = core->ws.next_layer();
  if (tls.insecureSkipVerify) {
    stream.set_verify_mode(ssl::verify_none);
  } else {
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(verifyName));
  }
  error_code addrEc;
  // SNI carries host names, not IP addresses, so it is sent only if the name does not parse as an
  // address.
  asio::ip::make_address(verifyName, addrEc);
  if (addrEc) SSL_set_tlsext_host_name(stream.native_handle(), verifyName.c_str());
  ec = runOp(
      *ioc, ctx, [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); },
      [&] { core->shutdownSocket(); }, cancelled);
  if (cancelled) return ctx.err();
  if (ec) {
    core->shutdownSocket();
    return Error("websocket: tls handshake with " + u.host + ": " + ec.message());
  }
  return handshakeClient(ctx, core, u, headers, subprotocols, cancelled);
}

void setWebSocketPingInterval(std::chrono::milliseconds every) {
  serverPingMillis.store(every.count());
}

}  // namespace bf::http
