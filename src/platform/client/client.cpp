/*
 * Runs HTTP requests through libcurl, either collecting the body or handing it to a sink piece by
 * piece. perform and stream both end in Impl::run, which sets up an easy handle, drives it on a
 * multi handle of its own and turns the outcome into a Response or an Error. During the transfer
 * onHeader and onBody record what arrives in a Transfer on run's stack, and their flags tell run
 * why a transfer was cut off. Connections, DNS answers and TLS sessions outlive a request in the
 * share handle of the client.
 */
#include "platform/client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/strings.h"
#include "platform/base/text.h"

namespace bf::client {

std::string bodyTooLargeText(size_t limit) {
  return "response body exceeds " + std::to_string(limit) + " bytes";
}

// Names are stored lower-cased by onHeader and compared exactly, so the argument must be
// lower-case too. The first of several equal names wins, and a missing header looks the same as an
// empty one.
std::string Response::header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return {};
}

namespace {

void globalInit() {
  // curl's global setup has to come before any handle is made; call_once lets further clients wait
  // for it and then skip it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Also drops the line ending at the back, as curl hands header lines over with their CR LF. The
// result points into the argument.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Environment proxies apply, but like Go's resolver never to loopback: a proxy set for
// the outside world must not swallow calls to local services.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  // The lower-case variable wins; an empty one counts as unset.
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string v = env ? env : "";
  // curl takes "*" as a wildcard only when it is the whole list, so nothing may be appended to it.
  if (trim(v) == "*") return "*";
  if (!v.empty()) v += ",";
  v += "localhost,127.0.0.0/8,::1";
  return v;
}

// The state of one transfer, reached by the callbacks through their user pointer. They run inside
// curl_multi_perform on run's own thread, so it needs no lock.
struct Transfer {
  const Context* ctx = nullptr;
  Response resp;
  const HeadSink* head = nullptr;
  const BodySink* sink = nullptr;
  bool headSent = false;
  bool sinkStopped = false;  // the sink asked to stop: a normal end, not an error
  bool upgradeAsked = false;  // the request carries an Upgrade header
  bool switched = false;      // a 101 nobody asked for ended the answer at its head
  size_t maxBody = 0;        // Request::maxBodyBytes
  size_t received = 0;       // body bytes taken so far
  bool tooLarge = false;
  CURL* easy = nullptr;

  // Hands the head to the caller at most once. It is called at the first body bytes, or by run at
  // the end for an answer without a body, so that the heads of interim answers and followed
  // redirects are not passed on.
  void sendHead() {
    if (headSent) return;
    headSent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    if (head && *head) (*head)(resp.status, resp.headers);
  }
};

// curl calls this once for each header line, including the status line and the closing blank line.
// Returning anything but the full size aborts the transfer. The data has no terminating null,
// hence the sized view.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue, a proxy's CONNECT answer or a redirect).
    t->resp.headers.clear();
    // "HTTP/1.1 200 OK" leaves "HTTP/1.1".
    t->resp.proto = std::string(trim(line.substr(0, line.find(' '))));
    return size * n;
  }
  if (trim(line).empty() && !t->upgradeAsked) {
    // curl takes a 101 as the final answer and then reads the connection until it
    // closes; a switch we did not ask for is an answer without a body.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 101) {
      t->switched = true;
      // The short count makes curl stop with a write error, which run turns back into success when
      // it sees switched.
      return 0;
    }
  }
  // Splits at the first colon, so colons in the value survive. Lines without one, such as the
  // blank line, are passed over.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->resp.headers.emplace_back(toLower(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
  return size * n;
}

// Takes one piece of the body: checks the bound, then either feeds the sink or appends to
// resp.body. A piece that breaks the bound is neither kept nor passed on.
size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->maxBody > 0) {
    // A promised length over the bound fails before anything is kept.
    curl_off_t cl = -1;
    // Asked only before the first piece is counted; curl reports -1 when the length is unknown,
    // and the running count then has to do the work.
    if (t->received == 0) curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    // received never exceeds maxBody, so the subtraction can't wrap as a sum might. With a bound
    // of 100 and 90 received, 10 more bytes pass and 11 fail.
    if ((cl > 0 && static_cast<uint64_t>(cl) > t->maxBody) || len > t->maxBody - t->received) {
      t->tooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->received += len;
  }
  if (t->sink) {
    // The head must reach the caller before the first piece of the body.
    t->sendHead();
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sinkStopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  std::string& body = t->resp.body;
  if (body.empty()) {
    // Size the buffer once from Content-Length (LIST answers run to tens of MB).
    curl_off_t cl = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    // The spare 64 bytes let the JSON parser read the body in place (it wants padding).
    if (cl > 0 && cl < (curl_off_t{1} << 32)) body.reserve(static_cast<size_t>(cl) + 64);
  }
  if (body.capacity() - body.size() < len) {
    // Doubling keeps the copying low for bodies of unknown length. With capacity 1000, size 900
    // and a piece of 200, the larger of 2000 and 1164 is reserved.
    body.reserve(std::max(body.capacity() * 2, body.size() + len + 64));
  }
  body.append(data, len);
  return len;
}

int64_t timeUs(CURL* e, CURLINFO info) {
  // Stays 0 if curl has no figure to give.
  curl_off_t v = 0;
  curl_easy_getinfo(e, info, &v);
  return static_cast<int64_t>(v);
}

// These deleters let unique_ptr free curl's C objects on each of run's early returns.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own number for it, so work on the
  // DNS cache doesn't hold up the TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->locks[d].unlock(); }

  Impl() {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    // curl keeps this pointer for the lock callbacks, so an Impl must stay at its address;
    // HttpClient holds it through a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The share handle must outlive the easy handles that use it, so no run may be in progress here.
  // The mutexes are destroyed after this body.
  ~Impl() { curl_share_cleanup(share); }

  Result<Response> run(const Context& ctx, const Request& req, const HeadSink* head,
                       const BodySink* sink);
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;

Result<Response> HttpClient::perform(const Context& ctx, const Request& req) {
  return impl_->run(ctx, req, nullptr, nullptr);
}

// The returned Response has an empty body, as the sink got the data. An Error can still follow
// after the head and some pieces were delivered.
Result<Response> HttpClient::stream(const Context& ctx, const Request& req, const HeadSink& head,
                                    const BodySink& sink) {
  return impl_->run(ctx, req, &head, &sink);
}

Result<Response> HttpClient::Impl::run(const Context& ctx, const Request& req, const HeadSink* head,
                                       const BodySink* sink) {
  if (ctx.done()) return ctx.err();
  // Declared before the multi handle and so destroyed after it, which keeps the easy handle alive
  // for as long as the multi handle exists.
  std::unique_ptr<CURL, EasyDeleter> easyOwner(curl_easy_init());
  CURL* e = easyOwner.get();
  if (!e) return Error("cannot create an HTTP transfer");

  Transfer t;
  t.ctx = &ctx;
  t.head = head;
  t.sink = sink;
  t.easy = e;
  t.maxBody = req.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string url = req.url;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  auto addHeader = [&](const std::string& h) {
    // curl_slist_append returns the head of the list, so ownership is given up for the call and
    // taken back from its result.
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };

  bool hasHost = false, hasType = false;
  for (const auto& [k, v] : req.headers) {
    // Names are compared without regard to case; the flags keep the defaults below from overriding
    // what the caller set.
    if (toLower(k) == "host") hasHost = true;
    if (toLower(k) == "content-type") hasType = true;
    if (toLower(k) == "upgrade") t.upgradeAsked = true;
    // "Name;" is curl's spelling of a header with an empty value.
    addHeader(v.empty() ? k + ";" : k + ": " + v);
  }
  addHeader("Expect:");  // no 100-continue round trip for large bodies
  // curl labels every POST a form; a POST without a body has no content type.
  if (req.method == "POST" && req.body.empty() && !hasType) addHeader("Content-Type:");

  // Verify the peer against serverName: the URL names serverName (so SNI and the
  // certificate check use it) while the connection still goes to the real host.
  if (!req.tls.serverName.empty()) {
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK) {
      char *host = nullptr, *port = nullptr, *scheme = nullptr;
      curl_url_get(u, CURLUPART_HOST, &host, 0);
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
      if (host && port) {
        std::string origHost = host, origPort = port;
        std::string name = req.tls.serverName;
        // A bare IPv6 address needs brackets, or its colons would be read as port separators in
        // the URL and the connect-to entry.
        if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
        // The entry reads "for this name and port, connect to that host and port". With node:6443
        // in the URL and serverName api it is "api:6443:node:6443", and the URL then names
        // api:6443.
        connectTo.reset(curl_slist_append(
            nullptr, (name + ":" + origPort + ":" + origHost + ":" + origPort).c_str()));
        curl_url_set(u, CURLUPART_HOST, name.c_str(), 0);
        char* newUrl = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &newUrl, 0) == CURLUE_OK && newUrl) {
          url = newUrl;
          curl_free(newUrl);
        }
        // The rewritten URL would make curl send serverName as Host, so the original host is
        // restored, with its port only when that isn't the scheme's default.
        if (!hasHost) {
          bool defaultPort = (scheme && std::string(scheme) == "https" && origPort == "443") ||
                             (scheme && std::string(scheme) == "http" && origPort == "80");
          addHeader("Host: " + origHost + (defaultPort ? "" : ":" + origPort));
        }
      }
      curl_free(host);
      curl_free(port);
      curl_free(scheme);
    }
    curl_url_cleanup(u);
  }

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  if (req.acceptCompressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  // Method and body.
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Setting a body makes curl send a POST; CUSTOMREQUEST changes only the verb, so a PUT with a
    // body goes out the same way.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      // The explicit size lets the body contain null bytes. curl does not copy POSTFIELDS, so
      // req.body must stay unchanged until the transfer ends, which holds as run blocks until
      // then.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // Proxy: the environment's unless told otherwise.
  std::string noProxy;
  if (req.proxy == kNoProxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (!req.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, req.proxy.c_str());
  } else {
    noProxy = noProxyList();
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  }

  // TLS from memory.
  curl_blob ca{}, cert{}, key{};
  if (!req.tls.caPem.empty()) {
    // curl_blob wants a non-const pointer, hence the cast; with CURL_BLOB_COPY curl takes its own
    // copy of the bytes.
    ca = {const_cast<char*>(req.tls.caPem.data()), req.tls.caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!req.tls.clientCertPem.empty()) {
    cert = {const_cast<char*>(req.tls.clientCertPem.data()), req.tls.clientCertPem.size(),
            CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!req.tls.clientKeyPem.empty()) {
    key = {const_cast<char*>(req.tls.clientKeyPem.data()), req.tls.clientKeyPem.size(),
           CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (req.tls.insecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (!req.basicUser.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basicUser.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basicPassword.c_str());
  }
  if (!req.keepAlive) {
    // Both options are needed because the connection cache is shared: the first keeps this request
    // from taking a cached connection, the second keeps its own from being left for a later one.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // Limits the whole transfer, connecting included. When it runs out curl reports an error of its
  // own, apart from the context's end.
  if (req.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));

  // Run on a private multi handle so the context's end can wake the wait at once.
  std::unique_ptr<CURLM, MultiDeleter> multiOwner(curl_multi_init());
  CURLM* m = multiOwner.get();
  if (!m) return Error("cannot create an HTTP transfer");
  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  bool ctxEnded = false;
  {
    // curl_multi_wakeup may be called from another thread. A wakeup sent between the done() check
    // and the poll isn't lost, as the next poll then returns at once. The callback holds the bare
    // handle, so it must not run after multiOwner has freed it.
    auto reg = ctx.onDone([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        // Any code other than CURLE_OK would do here; the real reason goes into errbuf, which the
        // error text below prefers.
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      bool finished = false;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Tested before the context, so an answer that is already complete is returned even if the
      // context ends at that moment.
      if (finished || running == 0) break;
      if (ctx.done()) {
        ctxEnded = true;
        break;
      }
      int waitMs = 1000;
      if (auto rem = ctx.remaining()) {
        // The cast cuts fractions off, so 0.4 ms left would give 0 and make the loop spin; adding
        // 1 makes it wait 1 ms. With 2500 ms left the clamp gives 1000, and a time already past
        // gives 0.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1;
        waitMs = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
      }
      int nfds = 0;
      curl_multi_poll(m, nullptr, 0, waitMs, &nfds);
    }
    reg.release();
  }
  curl_multi_remove_handle(m, e);

  // The order of these checks matters. A callback that stops the transfer shows up as a plain curl
  // write error, so the flags are read first to tell a broken bound, an unasked switch and a
  // satisfied sink from a real failure.
  if (t.tooLarge) return Error(bodyTooLargeText(req.maxBodyBytes), kBodyTooLarge);
  if (t.switched) result = CURLE_OK;
  // A failure after the context has ended is reported as the context's error, while a success or a
  // stop by the sink still counts.
  if (ctxEnded || (result != CURLE_OK && !t.sinkStopped && ctx.done())) return ctx.err();
  if (result != CURLE_OK && !(t.sinkStopped && result == CURLE_WRITE_ERROR)) {
    std::string text = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(result);
    // curl's own words stay vague ("Couldn't connect to server"); the system's reason
    // ("connection refused") is what the reader needs.
    long osErr = 0;
    if (result == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
      text += ": " + errnoText(static_cast<int>(osErr));
    }
    return Error(text);
  }

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  // Covers answers without a body, for which onBody never ran; after a body this does nothing.
  if (sink) t.sendHead();
  Timing& tm = t.resp.timing;
  // curl measures each of these in microseconds from the start of the transfer, not from the step
  // before. With 2000 for DNS and 5000 for connect, connecting took 3000. tlsUs stays 0 without
  // TLS.
  tm.dnsUs = timeUs(e, CURLINFO_NAMELOOKUP_TIME_T);
  tm.connectUs = timeUs(e, CURLINFO_CONNECT_TIME_T);
  tm.tlsUs = timeUs(e, CURLINFO_APPCONNECT_TIME_T);
  tm.firstByteUs = timeUs(e, CURLINFO_STARTTRANSFER_TIME_T);
  tm.totalUs = timeUs(e, CURLINFO_TOTAL_TIME_T);
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  // curl counts the new connections it had to open, so zero means a cached one served the request.
  tm.reused = connects == 0;
  long redirects = 0;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
  tm.redirects = static_cast<int>(redirects);
  if (!req.followRedirects && t.resp.status >= 300 && t.resp.status < 400) {
    char* target = nullptr;
    // curl gives the absolute target even when the Location header was relative. The string
    // belongs to the easy handle and is gone once that is freed.
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
      t.resp.redirectUrl = target;
    }
  }
  // A member isn't moved implicitly on return, so without std::move the whole body would be
  // copied.
  return std::move(t.resp);
}

// Scheme and host come out lower-cased, so two origins can be compared directly. An https URL
// without a port gives 443.
Result<Origin> originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // Without flags curl wants a full URL, so text with no scheme is refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error("invalid URL " + url);
  }
  Origin o;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &o.scheme}, {CURLUPART_HOST, &o.host}}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK || !v) return Error("invalid URL " + url);
    *out = toLower(v);
    curl_free(v);
  }
  char* port = nullptr;
  // The scheme's own port when none is written; none known for a scheme curl cannot speak.
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    o.port = std::atoi(port);
    curl_free(port);
  }
  return o;
}

}  // namespace bf::client
