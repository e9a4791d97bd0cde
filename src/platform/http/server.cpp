// The HTTP/1.1 server: one thread per connection running synchronous Beast I/O, plain
// or TLS, keep-alive, and a request context that ends when the peer hangs up.
#include <poll.h>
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
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/http_util.h"
#include "platform/http/ws_internal.h"

namespace bf::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Go-style error text: "address already in use", not "Address already in use".
std::string sysText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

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

struct Shared {
  Handler handler;
  ServerOptions opts;
  std::unique_ptr<ssl::context> tls;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t active = 0;
  struct ConnState {
    int fd;
    bool idle;
  };
  std::map<uint64_t, ConnState> conns;
  uint64_t nextConn = 1;

  // Marks a connection idle (waiting for its next request) or busy; false when the
  // server is closed and an idle connection should go away.
  bool setIdle(uint64_t id, bool idle) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.idle = idle;
    return !(closed && idle);
  }
};

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

template <class Stream>
class Conn;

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
    c_.writeRaw(out, broken_);
  }

  static bool equalsClose(const std::string& v) {
    if (v.size() != 5) return false;
    std::string l;
    for (char ch : v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return l == "close";
  }

  void sendBuffered() {
    if (buf_.empty()) return;
    std::string data;
    data.swap(buf_);
    if (broken_ || head_ || !bodyAllowed(status_)) return;
    if (declaredLen_ >= 0) {
      int64_t room = declaredLen_ - bodySent_;
      if (static_cast<int64_t>(data.size()) > room) {
        data.resize(static_cast<size_t>(std::max<int64_t>(room, 0)));
      }
    }
    if (data.empty()) return;
    bodySent_ += static_cast<int64_t>(data.size());
    if (chunked_) {
      char hex[32];
      auto [p, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
      std::string frame(hex, p);
      frame += "\r\n";
      frame += data;
      frame += "\r\n";
      c_.writeRaw(frame, broken_);
    } else {
      c_.writeRaw(data, broken_);
    }
  }

  Conn<Stream>& c_;
  Request& req_;
  bool head_;
  unsigned version_;
  Headers hdr_, sent_;
  int status_ = 0;
  bool headerWritten_ = false, committed_ = false, chunked_ = false;
  bool closeAfter_, broken_ = false, hijacked_ = false;
  std::string buf_;
  int64_t declaredLen_ = -1, bodySent_ = 0;
};

template <class Stream>
class Conn {
 public:
  Conn(std::shared_ptr<Shared> sh, std::shared_ptr<asio::io_context> ioc, Stream stream,
       uint64_t id)
      : sh_(std::move(sh)), ioc_(std::move(ioc)), stream_(std::move(stream)), id_(id) {}

  tcp::socket& socket() { return beast::get_lowest_layer(*stream_); }

  void run() {
    if constexpr (std::is_same_v<Stream, detail::TlsSocket>) {
      boost::system::error_code ec;
      stream_->handshake(ssl::stream_base::server, ec);
      if (ec) return close(false);
      readPeerCert();
    }
    for (;;) {
      if (!sh_->setIdle(id_, true)) return close(false);
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(sh_->opts.maxHeaderBytes));
      parser.body_limit(sh_->opts.maxBodyBytes);
      boost::system::error_code ec;
      bhttp::read_header(*stream_, buf_, parser, ec);
      sh_->setIdle(id_, false);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          return plainError(431, "431 Request Header Fields Too Large");
        }
        if (ec == bhttp::error::body_limit) {  // a declared length already too big
          return plainError(413, "413 Request Entity Too Large");
        }
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || buf_.size() == 0) {
          return close(false);
        }
        return plainError(400, "400 Bad Request");
      }
      if (parser.get().version() >= 11 &&
          beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bool broken = false;
        writeRaw("HTTP/1.1 100 Continue\r\n\r\n", broken);
        if (broken) return close(false);
      }
      bhttp::read(*stream_, buf_, parser, ec);
      if (ec) {
        if (ec == bhttp::error::body_limit) return plainError(413, "413 Request Entity Too Large");
        return close(false);
      }
      req_ = parser.release();
      bool keep = serveOne();
      if (hijacked_) return;  // the WebSocket owns the socket now
      if (!keep) return close(false);
    }
  }

  void writeRaw(std::string_view data, bool& broken) {
    if (broken) return;
    boost::system::error_code ec;
    asio::write(*stream_, asio::buffer(data.data(), data.size()), ec);
    if (ec) {
      broken = true;
      if (ctx_) ctx_->cancel();
    }
  }

  Result<std::shared_ptr<WebSocket>> takeOver(const std::string& protocol) {
    stopWatching();
    forget();
    hijacked_ = true;
    Stream s = std::move(*stream_);
    stream_.reset();
    return detail::acceptWebSocket(ioc_, std::move(s), req_, protocol);
  }

  ~Conn() {
    stopWatching();
    forget();
  }

 private:
  // Handles one parsed request; true when the connection stays open.
  bool serveOne() {
    Request r;
    r.method = std::string(req_.method_string());
    r.target = std::string(req_.target());
    std::string_view target = r.target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      auto scheme = target.find("//");
      auto slash = target.find('/', scheme + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    auto decoded = percentDecode(rawPath, false);
    if (!decoded || (rawPath.empty() || (rawPath[0] != '/' && rawPath != "*"))) {
      plainError(400, "400 Bad Request");
      return false;
    }
    r.path = std::move(*decoded);
    for (const auto& f : req_) r.headers.add(f.name_string(), f.value());
    r.body = std::move(req_.body());
    boost::system::error_code ec;
    auto remote = socket().remote_endpoint(ec);
    if (!ec) r.remoteAddr = endpointText(remote);
    r.tls = std::is_same_v<Stream, detail::TlsSocket>;
    r.peerCommonName = peerCN_;
    r.peerOrganizations = peerOrgs_;
    r.ctx = Context::background();
    ctx_ = r.ctx;

    Writer<Stream> w(*this, r, r.method == "HEAD", req_.version(), !req_.keep_alive());
    watchId_ = HangupWatcher::get().watch(socket().native_handle(), r.ctx);
    try {
      sh_->handler(r, w);
    } catch (...) {
      // A handler that throws gets a 500 if nothing was sent yet; the connection goes.
      if (!w.headerWritten() && !w.hijacked()) httpError(w, "500 Internal Server Error", 500);
      if (!w.hijacked()) {
        w.finish();
        stopWatching();
      }
      r.ctx.cancel();
      ctx_.reset();
      return false;
    }
    if (!w.hijacked()) {
      w.finish();
      stopWatching();
    }
    r.ctx.cancel();
    ctx_.reset();
    return w.keepAlive();
  }

  // Drops the connection from the server's table before its socket closes, so close()
  // never shuts down a descriptor number that was reused meanwhile.
  void forget() {
    std::lock_guard<std::mutex> lk(sh_->mu);
    sh_->conns.erase(id_);
  }

  void stopWatching() {
    if (watchId_) HangupWatcher::get().unwatch(watchId_);
    watchId_ = 0;
  }

  void readPeerCert() {
    if constexpr (std::is_same_v<Stream, detail::TlsSocket>) {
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

  void plainError(int status, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += text;
    bool broken = false;
    writeRaw(out, broken);
    close(true);
  }

  // After an answer, drain what the client may still be sending for a moment, so the
  // close does not turn into a reset that destroys the answer before it is read.
  void close(bool linger) {
    if (!stream_) return;
    stopWatching();
    forget();
    auto& s = socket();
    boost::system::error_code ec;
    if (linger) {
      s.shutdown(tcp::socket::shutdown_send, ec);
      int fd = s.native_handle();
      char scratch[16384];
      size_t total = 0;
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (total < 256 * 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  std::shared_ptr<Shared> sh_;
  std::shared_ptr<asio::io_context> ioc_;
  std::optional<Stream> stream_;
  uint64_t id_;
  beast::flat_buffer buf_;
  detail::BeastRequest req_;
  std::string peerCN_;
  std::vector<std::string> peerOrgs_;
  std::optional<Context> ctx_;
  uint64_t watchId_ = 0;
  bool hijacked_ = false;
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

template <class Stream>
void runConn(std::shared_ptr<Shared> sh, std::shared_ptr<asio::io_context> ioc, Stream stream,
             uint64_t id) {
  Conn<Stream> c(sh, std::move(ioc), std::move(stream), id);
  c.run();
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::mutex serveMu;
  std::condition_variable serveCv;
  bool serving = false;
};

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->sh->handler = std::move(h);
  impl_->sh->opts = std::move(opts);
  if (impl_->sh->opts.maxConnections == 0) impl_->sh->opts.maxConnections = 1;
}

Server::~Server() {
  close();
  std::unique_lock<std::mutex> lk(impl_->serveMu);
  impl_->serveCv.wait(lk, [&] { return !impl_->serving; });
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
      tcp::resolver res(impl_->ioc);
      auto results = res.resolve(host, portText, ec);
      if (ec || results.empty()) return Error("listen tcp: lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<uint16_t>(port));
    }
  }
  std::string where = host.empty() ? addr : endpointText(ep);
  auto& acc = impl_->acceptor;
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
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::serve() {
  auto sh = impl_->sh;
  {
    std::lock_guard<std::mutex> lk(impl_->serveMu);
    impl_->serving = true;
  }
  auto done = [&](Status s) {
    std::lock_guard<std::mutex> lk(impl_->serveMu);
    impl_->serving = false;
    impl_->serveCv.notify_all();
    return s;
  };
  if (!impl_->acceptor.is_open()) return done(Error("http: Server is not listening"));
  std::chrono::milliseconds backoff(0);
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(sh->mu);
      // At the cap, stop accepting until a connection ends; the kernel queues the rest.
      sh->cv.wait(lk, [&] { return sh->closed || sh->active < sh->opts.maxConnections; });
      if (sh->closed) break;
    }
    auto ioc = std::make_shared<asio::io_context>(1);
    tcp::socket sock(*ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (ec) {
      {
        std::lock_guard<std::mutex> lk(sh->mu);
        if (sh->closed) break;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::interrupted ||
          ec == asio::error::no_memory) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      boost::system::error_code lec;
      auto local = impl_->acceptor.local_endpoint(lec);
      return done(Error("accept tcp " + endpointText(local) + ": " + sysText(ec)));
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(sh->mu);
      id = sh->nextConn++;
      sh->conns[id] = Shared::ConnState{sock.native_handle(), false};
      ++sh->active;
    }
    std::thread([sh, ioc, sock = std::move(sock), id]() mutable {
      if (sh->tls) {
        runConn(sh, ioc, detail::TlsSocket(std::move(sock), *sh->tls), id);
      } else {
        runConn(sh, ioc, std::move(sock), id);
      }
      std::lock_guard<std::mutex> lk(sh->mu);
      --sh->active;
      sh->cv.notify_all();
    }).detach();
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  return done(Error("http: Server closed"));
}

void Server::close() {
  auto& sh = *impl_->sh;
  std::lock_guard<std::mutex> lk(sh.mu);
  if (sh.closed) return;
  sh.closed = true;
  sh.cv.notify_all();
  // shutdown() wakes a thread blocked in accept() or read(); the fds stay valid until
  // their owners close them.
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  for (auto& [id, c] : sh.conns) {
    if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
  }
}

}  // namespace bf::http
