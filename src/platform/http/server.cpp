// The HTTP/1.1 server, plain or TLS, with keep-alive. One I/O thread reads every
// connection's requests asynchronously under deadlines (a slow or silent client costs a
// socket, not a thread); a complete request runs its handler on a thread of its own,
// whose request context ends when the peer hangs up.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/strings.h"
#include "platform/base/text.h"
#include "platform/http/head_check.h"
#include "platform/http/http.h"
#include "platform/http/http_util.h"
#include "platform/http/ws_internal.h"

namespace bf::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Go-style error text: "address already in use", not "Address already in use".
std::string sysText(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// One thread watches the sockets of running handlers for a peer hang-up (FIN or
// reset) and cancels their request contexts; it sleeps in poll() the rest of the time.
class HangupWatcher {
 public:
  static HangupWatcher& get() {
    static HangupWatcher* w = new HangupWatcher();  // lives for the whole process
    return *w;
  }

  uint64_t watch(int fd, Context ctx) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = next_++;
      entries_.emplace(id, Entry{fd, std::move(ctx)});
    }
    wake();
    return id;
  }

  // After this returns the watcher never cancels on the entry's behalf again, so the
  // caller may close the socket.
  void unwatch(uint64_t id) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      entries_.erase(id);
    }
    wake();
  }

 private:
  struct Entry {
    int fd;
    Context ctx;
  };

  HangupWatcher() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      ids.clear();
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& [id, e] : entries_) {
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        // POLLNVAL means the entry went stale meanwhile; its owner has unwatched it.
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        std::optional<Context> ctx;
        {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = entries_.find(ids[i - 1]);
          if (it != entries_.end()) {
            ctx = it->second.ctx;
            entries_.erase(it);
          }
        }
        if (ctx) ctx->cancel();
      }
    }
  }

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  int wakeFd_;
};

// A connection as the accept loop sees it: it can be dropped while it waits for a
// request (its head, its body, or the next request on a kept-alive connection).
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void abort() = 0;  // on the I/O thread
};

struct Shared {
  Handler handler;
  ServerOptions opts;
  HeadCheck headCheck;  // from a handler made by withHeadCheck
  std::unique_ptr<ssl::context> tls;
  // One I/O thread runs every connection's reads, timers and WebSocket sessions, so a
  // connection costs its socket and nothing else until it has a request to handle.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  // Held open so that, out of descriptors, one can be freed to accept and refuse a
  // connection instead of leaving it queued.
  int spareFd = -1;
  size_t cap = 4096;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
  bool started = false;  // the I/O thread was started
  bool acceptPaused = false;
  std::optional<tcp::socket> parked;  // accepted while full, waits for a place
  std::optional<Error> failure;
  struct ConnState {
    std::weak_ptr<ConnBase> conn;
    bool waiting = true;
    std::chrono::steady_clock::time_point since;
  };
  std::map<uint64_t, ConnState> conns;
  uint64_t nextConn = 1;

  ~Shared() {
    if (spareFd >= 0) ::close(spareFd);
  }

  // Marks a connection as waiting for a request (droppable) or running a handler; false
  // when the server is closed and a waiting connection should go away.
  bool setWaiting(uint64_t id, bool waiting) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      it->second.waiting = waiting;
      it->second.since = std::chrono::steady_clock::now();
    }
    return !(closed && waiting);
  }
};
template <class Stream>
class Conn;

void acceptNext(const std::shared_ptr<Shared>& sh);
void resumeAccept(const std::shared_ptr<Shared>& sh);

// Takes the connection that has waited longest out of the table; null when none waits.
// Called with mu held; the caller aborts it after letting go of the lock.
std::shared_ptr<ConnBase> takeOldestLocked(Shared& sh) {
  auto oldest = sh.conns.end();
  for (auto it = sh.conns.begin(); it != sh.conns.end(); ++it) {
    if (!it->second.waiting) continue;
    if (oldest == sh.conns.end() || it->second.since < oldest->second.since) oldest = it;
  }
  if (oldest == sh.conns.end()) return nullptr;
  auto c = oldest->second.conn.lock();
  sh.conns.erase(oldest);
  return c;
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

template <class Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Conn<Stream>& c, Request& req, bool head, unsigned version, bool wantsClose)
      : c_(c), req_(req), head_(head), version_(version), closeAfter_(wantsClose) {}

  Headers& header() override { return hdr_; }
  bool headerWritten() const override { return headerWritten_; }

  void writeHeader(int status) override {
    if (headerWritten_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    headerWritten_ = true;
    status_ = status;
    sent_ = hdr_;  // later header changes are ignored, as the status line is fixed
  }

  bool write(std::string_view data) override {
    if (hijacked_ || broken_) return false;
    if (!headerWritten_) writeHeader(200);
    if (!bodyAllowed(status_)) return false;
    if (data.empty()) return true;
    if (data.size() >= kBufferLimit) {
      // A large piece goes out from where it is, after what was buffered.
      commit(false);
      sendBuffered();
      send(data);
      return !broken_;
    }
    buf_.append(data);
    if (buf_.size() >= kBufferLimit) {
      commit(false);
      sendBuffered();
    }
    return !broken_;
  }

  bool flush() override {
    if (hijacked_ || broken_) return false;
    if (!headerWritten_) writeHeader(200);
    commit(false);
    sendBuffered();
    return !broken_;
  }

  Result<std::shared_ptr<WebSocket>> upgradeWebSocket(std::string_view protocol) override;

  // Completes the answer after the handler returned.
  void finish() {
    if (hijacked_) return;
    if (!headerWritten_) writeHeader(200);
    commit(true);
    sendBuffered();
    if (chunked_ && !broken_) c_.writeRaw("0\r\n\r\n", broken_);
    if (declaredLen_ >= 0 && bodySent_ < declaredLen_ && !head_ && bodyAllowed(status_)) {
      closeAfter_ = true;  // the client still waits for bytes that will never come
    }
  }

  bool keepAlive() const { return !closeAfter_ && !broken_ && !hijacked_; }
  bool hijacked() const { return hijacked_; }
  int status() const { return status_; }

 private:
  static constexpr size_t kBufferLimit = 32 * 1024;

  void commit(bool final) {
    if (committed_) return;
    committed_ = true;
    Headers h = sent_;
    if (!h.has("Date")) h.set("Date", formatHttpDate(std::time(nullptr)));
    if (!bodyAllowed(status_)) {
      h.del("Transfer-Encoding");
      h.del("Content-Length");
      if (status_ == 304) h.del("Content-Type");
    } else if (h.has("Content-Length")) {
      const std::string v = h.get("Content-Length");
      int64_t n = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size() || n < 0) {
        h.del("Content-Length");
        closeAfter_ = true;
      } else {
        declaredLen_ = n;
      }
      h.del("Transfer-Encoding");
    } else if (final) {
      if (!head_ || !buf_.empty()) h.set("Content-Length", std::to_string(buf_.size()));
    } else if (head_) {
      // No body follows a HEAD answer, so there is nothing to frame.
    } else if (version_ >= 11) {
      h.set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      closeAfter_ = true;  // HTTP/1.0 streams end with the connection
    }
    if (equalsClose(h.get("Connection"))) closeAfter_ = true;
    if (closeAfter_) {
      h.set("Connection", "close");
    } else if (version_ < 11) {
      h.set("Connection", "keep-alive");
    }

    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + statusText(status_) + "\r\n";
    for (const auto& [k, v] : h.all()) {
      // A header value may not break the framing of the answer.
      if (v.find_first_of("\r\n") != std::string::npos) continue;
      out += k + ": " + v + "\r\n";
    }
    out += "\r\n";
    // Goes out with the first body bytes: one write for a whole small answer.
    headOut_ = std::move(out);
  }

  static bool equalsClose(const std::string& v) {
    return equalFold(v, "close");
  }

  void sendBuffered() {
    std::string data;
    data.swap(buf_);
    send(data);
  }

  // The head when it has not gone out yet, then `data` framed (cut to the declared
  // length); a large piece is written on its own rather than copied behind the head.
  void send(std::string_view data) {
    std::string out;
    out.swap(headOut_);
    if (!broken_ && !head_ && bodyAllowed(status_) && declaredLen_ >= 0) {
      int64_t room = declaredLen_ - bodySent_;
      if (static_cast<int64_t>(data.size()) > room) {
        data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      }
    }
    if (broken_ || head_ || !bodyAllowed(status_) || data.empty()) {
      if (!out.empty()) c_.writeRaw(out, broken_);
      return;
    }
    bodySent_ += static_cast<int64_t>(data.size());
    if (chunked_) {
      char hex[32];
      auto [p, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
      out.append(hex, p);
      out += "\r\n";
    }
    if (data.size() < kBufferLimit) {
      out += data;
      if (chunked_) out += "\r\n";
      c_.writeRaw(out, broken_);
      return;
    }
    if (!out.empty()) c_.writeRaw(out, broken_);
    c_.writeRaw(data, broken_);
    if (chunked_) c_.writeRaw("\r\n", broken_);
  }

  Conn<Stream>& c_;
  Request& req_;
  bool head_;
  unsigned version_;
  Headers hdr_, sent_;
  int status_ = 0;
  bool headerWritten_ = false, committed_ = false, chunked_ = false;
  bool closeAfter_, broken_ = false, hijacked_ = false;
  std::string buf_, headOut_;
  int64_t declaredLen_ = -1, bodySent_ = 0;
};

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, detail::TlsSocket>;

  Conn(std::shared_ptr<Shared> sh, Stream stream, uint64_t id)
      : sh_(std::move(sh)),
        stream_(std::move(stream)),
        id_(id),
        timer_(sh_->ioc),
        work_(asio::make_work_guard(sh_->ioc)) {}

  ~Conn() override {
    stopWatching();
    forget();
  }

  tcp::socket& socket() { return beast::get_lowest_layer(*stream_); }

  // I/O thread: the TLS handshake, then the first request.
  void start() {
    if constexpr (kTls) {
      arm(sh_->opts.headTimeout);
      stream_->async_handshake(ssl::stream_base::server,
                               [self = this->shared_from_this()](error_code ec) {
                                 self->disarm();
                                 if (self->aborted_) return;
                                 if (ec || self->timedOut_) return self->closeNow();
                                 self->readPeerCert();
                                 self->waitRequest(true);
                               });
    } else {
      waitRequest(true);
    }
  }

  void abort() override {
    aborted_ = true;
    closeNow();
  }

  // Handler thread: writes through the I/O thread, so a peer that stops reading costs
  // the handler at most the write time-out.
  void writeRaw(std::string_view data, bool& broken) {
    if (broken) return;
    std::promise<error_code> done;
    auto result = done.get_future();
    asio::post(sh_->ioc, [this, self = this->shared_from_this(), data, &done] {
      if (!stream_ || aborted_) return done.set_value(asio::error::not_connected);
      arm(sh_->opts.writeTimeout);
      asio::async_write(*stream_, asio::buffer(data.data(), data.size()),
                        [this, self, &done](error_code ec, size_t) {
                          bool late = timedOut_;
                          disarm();
                          done.set_value(late ? error_code(asio::error::timed_out) : ec);
                        });
    });
    if (result.get()) {
      broken = true;
      if (ctx_) ctx_->cancel();
    }
  }

  Result<std::shared_ptr<WebSocket>> takeOver(const std::string& protocol) {
    forget();
    hijacked_ = true;
    Stream s = std::move(*stream_);
    stream_.reset();
    detail::WsLimits limits{sh_->opts.maxWsMessageBytes, sh_->opts.wsInboxBytes};
    // The session runs on the server's I/O thread; holding the context keeps the
    // server's shared state alive as long as the session.
    std::shared_ptr<asio::io_context> ioc(sh_, &sh_->ioc);
    return detail::acceptWebSocket(std::move(ioc), std::move(s), req_, protocol, limits);
  }

 private:
  // I/O thread from here on unless said otherwise.

  void waitRequest(bool first) {
    hold_.reset();
    if (!stream_) return;
    if (!sh_->setWaiting(id_, true)) return closeNow();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(sh_->opts.maxHeaderBytes));
    parser_->body_limit(sh_->opts.maxBodyBytes);
    // A new connection gets the head deadline from the start; a kept-alive one may idle
    // first, and the deadline starts with the first byte of its next request.
    gotBytes_ = buf_.size() > 0;
    started_ = first || gotBytes_;
    arm(started_ ? sh_->opts.headTimeout : sh_->opts.idleTimeout);
    readHead();
  }

  void readHead() {
    bhttp::async_read_some(*stream_, buf_, *parser_,
                           [self = this->shared_from_this()](error_code ec, size_t) {
                             self->onHeadRead(ec);
                           });
  }

  void onHeadRead(error_code ec) {
    if (aborted_) return;
    if (timedOut_) {
      disarm();
      // A client that sent nothing gets nothing; one cut off mid-request is told why.
      return gotBytes_ || buf_.size() > 0 ? fail(408, "408 Request Timeout") : closeNow();
    }
    if (ec) {
      disarm();
      if (ec == bhttp::error::header_limit) return fail(431, "431 Request Header Fields Too Large");
      if (ec == bhttp::error::body_limit) return fail(413, "413 Request Entity Too Large");
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          buf_.size() == 0) {
        return closeNow();
      }
      return fail(400, "400 Bad Request");
    }
    gotBytes_ = true;
    if (!parser_->is_header_done()) {
      if (!started_) {
        started_ = true;
        arm(sh_->opts.headTimeout);
      }
      return readHead();
    }
    // The parser has not begun the body (it stops after the head), so nothing of it is
    // held yet: a refusal here costs the size of the head alone.
    if (sh_->headCheck && !checkHead()) return;
    arm(sh_->opts.bodyTimeout);
    if (parser_->get().version() >= 11 && !parser_->is_done() &&
        beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(*stream_, asio::buffer(kContinue),
                        [self = this->shared_from_this()](error_code wec, size_t) {
                          if (self->aborted_) return;
                          if (wec || self->timedOut_) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Runs the server's head check; false when the request was answered and is over.
  bool checkHead() {
    Request head;
    if (!fillHead(head, parser_->get())) {
      disarm();
      fail(400, "400 Bad Request");
      return false;
    }
    HeadDecision d;
    try {
      d = sh_->headCheck(head);
    } catch (...) {
      disarm();
      fail(500, "500 Internal Server Error");
      return false;
    }
    if (d.status != 0) {
      disarm();
      refuse(d.status, d.headers, d.body);
      return false;
    }
    hold_ = std::move(d.hold);
    if (d.maxBodyBytes) {
      auto declared = parser_->content_length();
      if (declared && *declared > *d.maxBodyBytes) {
        disarm();
        fail(413, "413 Request Entity Too Large");
        return false;
      }
      // Chunked bodies are counted against it as they arrive.
      parser_->body_limit(std::uint64_t{*d.maxBodyBytes});
    }
    return true;
  }

  void readBody() {
    if (parser_->is_done()) {
      disarm();
      return onRequest();
    }
    bhttp::async_read_some(*stream_, buf_, *parser_,
                           [self = this->shared_from_this()](error_code ec, size_t) {
                             if (self->aborted_) return;
                             if (self->timedOut_) {
                               self->disarm();
                               return self->fail(408, "408 Request Timeout");
                             }
                             if (ec) {
                               self->disarm();
                               if (ec == bhttp::error::body_limit) {
                                 return self->fail(413, "413 Request Entity Too Large");
                               }
                               return self->closeNow();
                             }
                             self->readBody();
                           });
  }

  void onRequest() {
    req_ = parser_->release();
    parser_.reset();
    auto r = std::make_shared<Request>();
    if (!decode(*r)) return fail(400, "400 Bad Request");
    sh_->setWaiting(id_, false);
    try {
      // The head check's hold goes with the handler and ends when it returns.
      std::thread([self = this->shared_from_this(), r, hold = std::move(hold_)] {
        self->handle(*r);
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: refuse this one request, keep serving the rest.
      fail(503, "503 Service Unavailable");
    }
  }

  // Fills the request from what the parser read; false for a target that is no path.
  bool decode(Request& r) {
    if (!fillHead(r, req_)) return false;
    r.body = std::move(req_.body());
    return true;
  }

  // Everything but the body: method, target, headers and who sent it.
  template <class Message>
  bool fillHead(Request& r, const Message& m) {
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    if (!decodeTarget(r)) return false;
    for (const auto& f : m) r.headers.add(f.name_string(), f.value());
    error_code ec;
    auto remote = socket().remote_endpoint(ec);
    if (!ec) r.remoteAddr = endpointText(remote);
    r.tls = kTls;
    r.peerCommonName = peerCN_;
    r.peerOrganizations = peerOrgs_;
    return true;
  }

  // Handler thread: runs the handler, then hands the connection back to the I/O thread
  // for its next request or closes it.
  void handle(Request& r) {
    r.ctx = Context::background();
    ctx_ = r.ctx;
    Writer<Stream> w(*this, r, r.method == "HEAD", req_.version(), !req_.keep_alive());
    // Also watched while a WebSocket handler runs: its context ends when the browser
    // goes away, even when the handler is not reading at that moment.
    watchId_ = HangupWatcher::get().watch(socket().native_handle(), r.ctx);
    bool keep = false;
    try {
      sh_->handler(r, w);
      if (!w.hijacked()) w.finish();
      keep = w.keepAlive();
    } catch (...) {
      // A handler that throws gets a 500 if nothing was sent yet; the connection goes.
      if (!w.headerWritten() && !w.hijacked()) httpError(w, "500 Internal Server Error", 500);
      if (!w.hijacked()) w.finish();
    }
    stopWatching();
    r.ctx.cancel();
    ctx_.reset();
    if (hijacked_) return;  // the WebSocket owned the socket
    if (keep) {
      asio::post(sh_->ioc, [self = this->shared_from_this()] { self->waitRequest(false); });
    } else {
      asio::post(sh_->ioc, [self = this->shared_from_this()] { self->closeNow(); });
    }
  }

  // Answers a request that could not be read, then closes after a short drain.
  void fail(int status, std::string_view text) {
    Headers h;
    h.set("Content-Type", "text/plain; charset=utf-8");
    refuse(status, h, text);
  }

  // Answers with the given status, headers and body and closes after a short drain;
  // whatever the request still had to send is not read.
  void refuse(int status, const Headers& headers, std::string_view body) {
    if (!stream_) return;
    forget();
    hold_.reset();
    if (status < 100 || status > 999) status = 500;
    failText_ = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    for (const auto& [k, v] : headers.all()) {
      if (beast::iequals(k, "Connection") || beast::iequals(k, "Content-Length") ||
          beast::iequals(k, "Transfer-Encoding") ||
          (k + v).find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      failText_ += k + ": " + v + "\r\n";
    }
    failText_ += "Connection: close\r\n\r\n";
    failText_ += body;
    arm(std::chrono::seconds(5));
    asio::async_write(*stream_, asio::buffer(failText_),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        self->disarm();
                        if (self->aborted_) return;
                        if (ec || self->timedOut_) return self->closeNow();
                        self->linger();
                      });
  }

  // After an error answer, drain what the client may still be sending for a moment, so
  // the close does not turn into a reset that destroys the answer before it is read.
  void linger() {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    drain_.resize(16384);
    arm(std::chrono::milliseconds(500));
    drainMore();
  }

  void drainMore() {
    socket().async_read_some(asio::buffer(drain_),
                             [self = this->shared_from_this()](error_code ec, size_t n) {
                               if (self->aborted_) return;
                               self->drained_ += n;
                               if (ec || self->timedOut_ || self->drained_ >= 256 * 1024) {
                                 return self->closeNow();
                               }
                               self->drainMore();
                             });
  }

  void closeNow() {
    hold_.reset();
    if (!stream_) return;
    disarm();
    forget();
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  void arm(std::chrono::steady_clock::duration d) {
    timedOut_ = false;
    uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen_ || !self->stream_) return;
      self->timedOut_ = true;
      error_code ignored;
      self->socket().cancel(ignored);
    });
  }

  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  // Drops the connection from the server's table before its socket closes, so the
  // accept loop never aborts a connection that is gone.
  void forget() {
    bool resume = false;
    {
      std::lock_guard<std::mutex> lk(sh_->mu);
      if (sh_->conns.erase(id_) && sh_->acceptPaused && !sh_->closed) {
        sh_->acceptPaused = false;
        resume = true;
      }
    }
    if (resume) asio::post(sh_->ioc, [sh = sh_] { resumeAccept(sh); });
  }

  void stopWatching() {
    if (watchId_) HangupWatcher::get().unwatch(watchId_);
    watchId_ = 0;
  }

  void readPeerCert() {
    if constexpr (kTls) {
      SSL* s = stream_->native_handle();
      X509* cert = SSL_get1_peer_certificate(s);
      if (!cert) return;
      if (SSL_get_verify_result(s) == X509_V_OK) {
        X509_NAME* subj = X509_get_subject_name(cert);
        auto entries = [&](int nid) {
          std::vector<std::string> out;
          for (int i = X509_NAME_get_index_by_NID(subj, nid, -1); i >= 0;
               i = X509_NAME_get_index_by_NID(subj, nid, i)) {
            ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, i));
            unsigned char* utf8 = nullptr;
            int n = ASN1_STRING_to_UTF8(&utf8, d);
            if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
            OPENSSL_free(utf8);
          }
          return out;
        };
        auto cns = entries(NID_commonName);
        if (!cns.empty()) peerCN_ = cns.front();
        peerOrgs_ = entries(NID_organizationName);
      }
      X509_free(cert);
    }
  }

  std::shared_ptr<Shared> sh_;
  std::optional<Stream> stream_;
  uint64_t id_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  uint64_t timerGen_ = 0;
  bool timedOut_ = false, aborted_ = false, started_ = false, gotBytes_ = false;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  detail::BeastRequest req_;
  std::string failText_;
  std::vector<char> drain_;
  size_t drained_ = 0;
  std::string peerCN_;
  std::vector<std::string> peerOrgs_;
  std::optional<Context> ctx_;
  uint64_t watchId_ = 0;
  bool hijacked_ = false;
  std::shared_ptr<void> hold_;  // the head check's, until the request has a handler
};

template <class Stream>
Result<std::shared_ptr<WebSocket>> Writer<Stream>::upgradeWebSocket(std::string_view protocol) {
  if (hijacked_) return Error("websocket: connection already taken over");
  if (headerWritten_) return Error("websocket: response already written");
  auto refuse = [&](int status, const std::string& text) -> Result<std::shared_ptr<WebSocket>> {
    hdr_.set("Sec-Websocket-Version", "13");
    httpError(*this, text, status);
    return Error(text, status);
  };
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  if (req_.method != "GET") return refuse(405, notWs + "request method is not GET");
  if (!req_.isWebSocketUpgrade()) {
    return refuse(400, notWs + "'upgrade' token not found in 'Connection' or 'Upgrade' header");
  }
  if (req_.header("Sec-WebSocket-Version") != "13") {
    return refuse(400,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (req_.header("Sec-WebSocket-Key").empty()) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing");
  }
  headerWritten_ = true;
  hijacked_ = true;
  return c_.takeOver(std::string(protocol));
}

void startConn(const std::shared_ptr<Shared>& sh, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    id = sh->nextConn++;
  }
  auto enter = [&](auto conn) {
    {
      std::lock_guard<std::mutex> lk(sh->mu);
      sh->conns[id] = Shared::ConnState{conn, true, std::chrono::steady_clock::now()};
    }
    conn->start();
  };
  try {
    if (sh->tls) {
      enter(std::make_shared<Conn<detail::TlsSocket>>(
          sh, detail::TlsSocket(std::move(sock), *sh->tls), id));
    } else {
      enter(std::make_shared<Conn<detail::TcpSocket>>(sh, std::move(sock), id));
    }
  } catch (const std::exception&) {
    // Out of memory for the connection: it is dropped, the server goes on.
  }
}

// Out of descriptors and nothing to drop: accept the next connection on the spare
// descriptor and close it at once, so the client hears a refusal instead of waiting.
void refuseOne(Shared& sh) {
  if (sh.spareFd >= 0) {
    ::close(sh.spareFd);
    sh.spareFd = -1;
  }
  int fd = ::accept4(sh.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  sh.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void onAccept(const std::shared_ptr<Shared>& sh, error_code ec, tcp::socket sock) {
  if (ec) {
    {
      std::lock_guard<std::mutex> lk(sh->mu);
      if (sh->closed) return;
    }
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
        ec == boost::system::errc::too_many_files_open_in_system ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      std::shared_ptr<ConnBase> victim;
      {
        std::lock_guard<std::mutex> lk(sh->mu);
        victim = takeOldestLocked(*sh);
      }
      if (victim) {
        victim->abort();  // its descriptor is free again
        return acceptNext(sh);
      }
      refuseOne(*sh);
      sh->acceptRetry.expires_after(std::chrono::milliseconds(20));
      sh->acceptRetry.async_wait([sh](error_code tec) {
        if (!tec) acceptNext(sh);
      });
      return;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again || ec == asio::error::would_block ||
        ec == boost::system::errc::protocol_error) {
      return acceptNext(sh);
    }
    error_code lec;
    auto local = sh->acceptor.local_endpoint(lec);
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->failure = Error("accept tcp " + endpointText(local) + ": " + sysText(ec));
    sh->cv.notify_all();
    return;
  }
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    if (sh->conns.size() >= sh->cap) {
      // Full: make room by dropping the connection that has waited longest for a
      // request. When every connection runs a handler, this one waits unread and
      // accepting pauses (the kernel queues the rest) until one ends.
      victim = takeOldestLocked(*sh);
      if (!victim) {
        sh->parked.emplace(std::move(sock));
        sh->acceptPaused = true;
        return;
      }
    }
  }
  if (victim) victim->abort();
  startConn(sh, std::move(sock));
  acceptNext(sh);
}

void acceptNext(const std::shared_ptr<Shared>& sh) {
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    if (sh->closed || sh->failure) return;
  }
  sh->acceptor.async_accept(
      [sh](error_code ec, tcp::socket sock) { onAccept(sh, ec, std::move(sock)); });
}

// A connection left while accepting was paused: the parked one gets its place.
void resumeAccept(const std::shared_ptr<Shared>& sh) {
  std::optional<tcp::socket> parked;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    if (sh->closed) return;
    parked.swap(sh->parked);
  }
  if (parked) startConn(sh, std::move(*parked));
  acceptNext(sh);
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
};

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  if (const auto* checked = h.target<HeadCheckedHandler>()) impl_->sh->headCheck = checked->check;
  impl_->sh->handler = std::move(h);
  impl_->sh->opts = std::move(opts);
  if (impl_->sh->opts.maxConnections == 0) impl_->sh->opts.maxConnections = 1;
}

Server::~Server() {
  close();
  auto& sh = *impl_->sh;
  std::unique_lock<std::mutex> lk(sh.mu);
  sh.cv.wait(lk, [&] { return !sh.serving; });
}

Status Server::listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error("listen tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon), portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || p != portText.data() + portText.size() || port > 65535) {
    return Error("listen tcp: address " + addr + ": invalid port");
  }

  auto& sh = *impl_->sh;
  if (sh.opts.tls) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ctx->use_certificate_chain(asio::buffer(sh.opts.tls->certPem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(sh.opts.tls->keyPem), ssl::context::pem, ec);
    if (ec) return Error("tls: loading certificate and key: " + sysText(ec));
    if (!sh.opts.tls->clientCaPem.empty()) {
      ctx->add_certificate_authority(asio::buffer(sh.opts.tls->clientCaPem), ec);
      if (ec) return Error("tls: loading client CA: " + sysText(ec));
      // Name the CA in the certificate request so clients pick the right certificate.
      BIO* bio = BIO_new_mem_buf(sh.opts.tls->clientCaPem.data(),
                                 static_cast<int>(sh.opts.tls->clientCaPem.size()));
      while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        SSL_CTX_add_client_CA(ctx->native_handle(), ca);
        X509_free(ca);
      }
      BIO_free(bio);
      ERR_clear_error();
      // Asked for, verified when sent, but not required.
      ctx->set_verify_mode(ssl::verify_peer);
      // With peer verification on, OpenSSL refuses to resume a session (fatal "internal
      // error" alert) unless a session id context is set; clients that open several
      // connections at once resume sessions.
      static const unsigned char kSidCtx[] = "brackenfold";
      SSL_CTX_set_session_id_context(ctx->native_handle(), kSidCtx, sizeof kSidCtx - 1);
    }
    sh.tls = std::move(ctx);
  }

  tcp::endpoint ep;
  boost::system::error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(sh.ioc);
      auto results = res.resolve(host, portText, ec);
      if (ec || results.empty()) return Error("listen tcp: lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<uint16_t>(port));
    }
  }
  std::string where = host.empty() ? addr : endpointText(ep);
  auto& acc = sh.acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return Error("listen tcp " + where + ": socket: " + sysText(ec));
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return Error("listen tcp " + where + ": bind: " + sysText(ec));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return Error("listen tcp " + where + ": listen: " + sysText(ec));
  }
  return {};
}

uint16_t Server::port() const {
  error_code ec;
  auto ep = impl_->sh->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::serve() {
  auto sh = impl_->sh;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    if (sh->closed) return Error("http: Server closed");
    if (!sh->acceptor.is_open()) return Error("http: Server is not listening");
    if (sh->serving || sh->started) return Error("http: Server already serving");
    sh->serving = true;
    sh->started = true;
  }
  auto done = [&](Status s) {
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->serving = false;
    sh->cv.notify_all();
    return s;
  };
  // Connections may take at most half the descriptors: the rest stay for the work
  // the handlers do (cluster calls, child processes).
  rlimit lim{};
  size_t cap = sh->opts.maxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    cap = std::min<size_t>(cap, std::max<size_t>(8, static_cast<size_t>(lim.rlim_cur / 2)));
  }
  sh->cap = cap;
  if (sh->spareFd < 0) sh->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  auto guard = asio::make_work_guard(sh->ioc);
  asio::post(sh->ioc, [sh] { acceptNext(sh); });
  try {
    // The I/O thread outlives serve() as long as connections or WebSocket sessions
    // still have work: they finish on their own.
    std::thread([sh] {
      for (;;) {
        try {
          sh->ioc.run();
          return;
        } catch (...) {
          // A failing completion handler must not stop every other connection.
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return done(Error(std::string("http: starting the I/O thread: ") + e.what()));
  }

  std::optional<Error> failure;
  {
    std::unique_lock<std::mutex> lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->closed || sh->failure.has_value(); });
    failure = sh->failure;
  }
  if (failure) {
    close();
    return done(*failure);
  }
  return done(Error("http: Server closed"));
}

void Server::close() {
  auto sh = impl_->sh;
  bool started;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    if (sh->closed) return;
    sh->closed = true;
    started = sh->started;
    sh->cv.notify_all();
  }
  if (!started) {
    // No I/O thread ever ran: nothing waits, the listener just closes.
    error_code ec;
    sh->acceptor.close(ec);
    return;
  }
  // A weak reference: should the I/O thread have finished already, the queued closing
  // must not keep the server's state alive through its own context.
  asio::post(sh->ioc, [weak = std::weak_ptr<Shared>(sh)] {
    auto self = weak.lock();
    if (!self) return;
    error_code ec;
    self->acceptor.close(ec);
    self->acceptRetry.cancel();
    self->parked.reset();
    std::vector<std::shared_ptr<ConnBase>> waiting;
    {
      std::lock_guard<std::mutex> lk(self->mu);
      for (auto it = self->conns.begin(); it != self->conns.end();) {
        if (it->second.waiting) {
          if (auto c = it->second.conn.lock()) waiting.push_back(std::move(c));
          it = self->conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : waiting) c->abort();
  });
}

}  // namespace bf::http
