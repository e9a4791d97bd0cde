/*
 * Sends requests to one API server with the user's credentials attached, and shares the answer of
 * identical reads. perform() lets one caller make a GET without a body while others with the same
 * path and query wait on its Flight; other requests go straight to performOnce(). performOnce()
 * and stream() call buildRequest() for each attempt, which gets its credentials from auth(), and
 * auth() draws on fileToken() and runExec(). On a 401 with an exec plugin both call invalidate()
 * and go round once more.
 */
#include "platform/kube/transport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/json/value.h"
#include "platform/proc/proc.h"

namespace bf::kube {

std::string base64Encode(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three characters and "=".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The plugin's stderr goes into error texts, so keep it short: its first lines only.
std::string shortStderr(std::string_view s) {
  std::string t(trimSpace(s));
  if (t.size() > 512) t = t.substr(0, 509) + "...";
  return t;
}

}  // namespace

Result<std::string> serverBaseUrl(const RestConfig& cfg) {
  std::string host(trimSpace(cfg.host));
  if (host.empty()) return Error("host must be a URL or a host:port pair");
  if (host.find("://") == std::string::npos) {
    // A CA, a client certificate or the skip-verify flag decides for https; nothing else in the
    // configuration is looked at.
    bool tls = !cfg.caPem.empty() || !cfg.clientCertPem.empty() || cfg.insecureSkipTLSVerify;
    host = (tls ? "https://" : "http://") + host;
  }
  if (!startsWith(host, "https://") && !startsWith(host, "http://")) {
    return Error("unsupported scheme in server URL " + quoteGo(host));
  }
  while (endsWith(host, "/")) host.pop_back();
  return host;
}

Transport::Transport(RestConfig cfg) : cfg_(std::move(cfg)) {
  auto b = serverBaseUrl(cfg_);
  // A constructor cannot return an error, so a bad host is kept as it stands here; buildRequest()
  // checks it again and reports it.
  base_ = b.ok() ? *b : cfg_.host;
}

void Transport::invalidate() {
  std::lock_guard<std::mutex> lk(execMu_);
  execCred_.reset();
}

Result<std::string> Transport::fileToken() {
  struct stat st {};
  if (::stat(cfg_.tokenFile.c_str(), &st) != 0) {
    return Error("read token file " + quoteGo(cfg_.tokenFile) + ": " + std::strerror(errno));
  }
  // Taken before the file is read: should the file change in between, the older stamp is stored
  // and the next call reads again. An empty token is not served from the cache either.
  int64_t stamp = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::lock_guard<std::mutex> lk(fileMu_);
  // A rotated token arrives as a new file (new inode) or a rewrite (new mtime).
  if (stamp == fileStamp_ && uint64_t(st.st_ino) == fileIno_ && !fileToken_.empty()) {
    return fileToken_;
  }
  std::ifstream f(cfg_.tokenFile, std::ios::binary);
  if (!f) return Error("read token file " + quoteGo(cfg_.tokenFile) + ": permission denied");
  std::stringstream ss;
  ss << f.rdbuf();
  fileToken_ = std::string(trimSpace(ss.str()));
  fileStamp_ = stamp;
  fileIno_ = uint64_t(st.st_ino);
  return fileToken_;
}

// Called by auth() with execMu_ held. The request goes to the plugin in KUBERNETES_EXEC_INFO, the
// answer is read from its stdout, and it is checked in full before auth() caches it.
Result<Transport::ExecCredential> Transport::runExec(const Context& ctx) {
  const ExecConfig& ex = *cfg_.exec;
  std::string apiVersion =
      ex.apiVersion.empty() ? "client.authentication.k8s.io/v1" : ex.apiVersion;
  if (apiVersion != "client.authentication.k8s.io/v1" &&
      apiVersion != "client.authentication.k8s.io/v1beta1") {
    return Error("exec plugin: invalid apiVersion " + quoteGo(apiVersion));
  }
  if (ex.interactiveMode == "Always") {
    // The server has no terminal to lend a plugin that insists on prompting.
    return Error("exec plugin " + quoteGo(ex.command) +
                 " requires an interactive terminal, which this server does not have");
  }
  json::Object spec{{"interactive", false}};
  if (ex.provideClusterInfo) {
    json::Object cluster{{"server", cfg_.host}};
    if (!cfg_.caPem.empty()) cluster["certificate-authority-data"] = base64Encode(cfg_.caPem);
    if (!cfg_.tlsServerName.empty()) cluster["tls-server-name"] = cfg_.tlsServerName;
    if (cfg_.insecureSkipTLSVerify) cluster["insecure-skip-tls-verify"] = true;
    if (!cfg_.proxyUrl.empty()) cluster["proxy-url"] = cfg_.proxyUrl;
    spec["cluster"] = std::move(cluster);
  }
  json::Value info(json::Object{
      {"kind", "ExecCredential"}, {"apiVersion", apiVersion}, {"spec", std::move(spec)}});

  proc::RunOptions opts;
  opts.pass = kCredentialEnv;
  opts.env = ex.env;
  opts.env.emplace_back("KUBERNETES_EXEC_INFO", info.dump());
  proc::RunResult rr;
  auto run = proc::run(ctx, ex.command, ex.args, opts, &rr);
  const std::string name = "exec plugin " + quoteGo(ex.command);
  if (!run.ok()) {
    // A run cut short by the caller's context would look like a plugin failure, so the context's
    // own error goes first.
    if (ctx.done()) return ctx.err();
    // Never the plugin's stdout: it may hold a half-written credential.
    std::string why;
    if (rr.exitCode > 0) {
      why = "exit status " + std::to_string(rr.exitCode);
      std::string err = shortStderr(rr.err);
      if (!err.empty()) why += ": " + err;
    } else {
      why = run.error().text;
    }
    if (!ex.installHint.empty() && why.find("executable file not found") != std::string::npos) {
      why += "\n\n" + ex.installHint;
    }
    return Error(name + " failed: " + why);
  }

  auto doc = json::parseObject(rr.out);
  if (!doc.ok()) return Error(name + ": decoding stdout: not a valid ExecCredential");
  const json::Value& v = *doc;
  if (v["kind"].asString() != "ExecCredential") {
    return Error(name + ": decoding stdout: kind is not ExecCredential");
  }
  // The answer must be in the version that was asked for: v1beta1 is refused when v1 is
  // configured.
  if (v["apiVersion"].asString() != apiVersion) {
    return Error(name + ": apiVersion " + quoteGo(v["apiVersion"].asString()) +
                 " does not match the configured " + quoteGo(apiVersion));
  }
  const json::Value& st = v["status"];
  ExecCredential cred;
  cred.token = st["token"].asString();
  cred.certPem = st["clientCertificateData"].asString();
  cred.keyPem = st["clientKeyData"].asString();
  if (cred.token.empty() && (cred.certPem.empty() || cred.keyPem.empty())) {
    return Error(name + ": no token or client certificate and key in its answer");
  }
  std::string exp = st["expirationTimestamp"].asString();
  // An int64 of nanoseconds runs out in April 2262, so a year such as 9999 must not reach the
  // parser. Comparing as text orders the years correctly because both sides are four digits.
  if (!exp.empty() && exp.size() >= 4 && exp.compare(0, 4, "2262") >= 0 &&
      std::all_of(exp.begin(), exp.begin() + 4, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // Beyond what nanoseconds since 1970 can hold: as good as never expiring.
    cred.expiresUnix = std::numeric_limits<int64_t>::max();
  } else if (!exp.empty()) {
    auto ns = parseRFC3339Nanos(exp);
    if (!ns.ok()) return Error(name + ": bad expirationTimestamp: " + ns.error().text);
    cred.expiresUnix = *ns / 1000000000;
    // 0 stands for no expiry, so a timestamp in the first second of 1970 becomes 1 and still
    // counts as expired.
    if (cred.expiresUnix == 0) cred.expiresUnix = 1;
  }
  return cred;
}

// The exec plugin's token replaces the token file's, which replaces the static one; basic auth is
// used when no token came out. Called for each attempt, so a rotated file or a renewed plugin
// answer reaches the next request.
Result<AuthMaterial> Transport::auth(const Context& ctx) {
  AuthMaterial a;
  a.tls.caPem = cfg_.caPem;
  a.tls.clientCertPem = cfg_.clientCertPem;
  a.tls.clientKeyPem = cfg_.clientKeyPem;
  a.tls.insecureSkipVerify = cfg_.insecureSkipTLSVerify;
  a.tls.serverName = cfg_.tlsServerName;

  std::string token = cfg_.bearerToken;
  if (!cfg_.tokenFile.empty()) {
    // A readable file wins; without one the static token (if any) still serves.
    auto ft = fileToken();
    if (ft.ok() && !ft->empty()) {
      token = *ft;
    } else if (token.empty() && !ft.ok()) {
      return ft.error();
    }
  }
  if (cfg_.exec) {
    std::lock_guard<std::mutex> lk(execMu_);
    int64_t now = nowUnixNanos() / 1000000000;
    // The second of expiry itself already counts as expired. The reset comes before the run, so
    // after a failure nothing old is left and the next call runs the plugin again.
    if (!execCred_ || (execCred_->expiresUnix != 0 && execCred_->expiresUnix <= now)) {
      execCred_.reset();
      auto c = runExec(ctx);
      if (!c.ok()) return c.error();
      execCred_ = std::move(*c);
    }
    if (!execCred_->token.empty()) token = execCred_->token;
    if (!execCred_->certPem.empty()) {
      a.tls.clientCertPem = execCred_->certPem;
      a.tls.clientKeyPem = execCred_->keyPem;
    }
  }
  if (!token.empty()) {
    a.headers.emplace_back("Authorization", "Bearer " + token);
  } else if (!cfg_.username.empty() || !cfg_.password.empty()) {
    a.basicUser = cfg_.username;
    a.basicPassword = cfg_.password;
    // With no user name the header is built here: the password "a" gives ":a", sent as "Basic
    // OmE=".
    if (a.basicUser.empty())
      a.headers.emplace_back("Authorization", "Basic " + base64Encode(":" + cfg_.password));
  }
  return a;
}

Result<client::Request> Transport::buildRequest(const Context& ctx, const std::string& method,
                                                const std::string& path, const std::string& query,
                                                const std::string& body,
                                                const std::string& contentType) {
  auto b = serverBaseUrl(cfg_);
  if (!b.ok()) return b.error();
  auto a = auth(ctx);
  if (!a.ok()) return a.error();
  client::Request req;
  req.method = method;
  req.url = *b + path + (query.empty() ? "" : "?" + query);
  req.tls = std::move(a->tls);
  req.headers = std::move(a->headers);
  req.basicUser = std::move(a->basicUser);
  req.basicPassword = std::move(a->basicPassword);
  req.headers.emplace_back("Accept", "application/json, */*");
  req.headers.emplace_back("User-Agent", cfg_.userAgent.empty() ? "brackenfold" : cfg_.userAgent);
  if (!body.empty() || !contentType.empty()) {
    req.headers.emplace_back("Content-Type",
                             contentType.empty() ? "application/json" : contentType);
  }
  req.body = body;
  req.proxy = cfg_.proxyUrl;
  req.acceptCompressed = true;
  return req;
}

// One shared GET, owned jointly by the caller making it and those waiting, so it lives on after
// perform() takes it out of flights_. mu guards done, leaderEnded and answer; no thread holds mu
// and flightsMu_ at once.
struct Transport::Flight {
  std::mutex mu;
  std::condition_variable cv;
  size_t waiters = 0;  // guarded by flightsMu_
  bool done = false;
  bool leaderEnded = false;  // the first caller's context ended: not the server's answer
  std::optional<Result<client::Response>> answer;
};

size_t Transport::sharedReadWaiters() const {
  std::lock_guard<std::mutex> lk(flightsMu_);
  size_t n = 0;
  for (const auto& [key, f] : flights_) n += f->waiters;
  return n;
}

Result<client::Response> Transport::perform(const Context& ctx, const std::string& method,
                                            const std::string& path, const std::string& query,
                                            const std::string& body,
                                            const std::string& contentType) {
  // Other methods may change something on the server, so each of those calls must be sent.
  if (method != "GET" || !body.empty()) {
    return performOnce(ctx, method, path, query, body, contentType);
  }
  const std::string key = path + '?' + query;
  std::shared_ptr<Flight> f;
  bool first = false;
  {
    std::lock_guard<std::mutex> lk(flightsMu_);
    // A new key gets a null slot. Finding it null and filling it under one lock is what keeps two
    // callers from both being first.
    auto& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      first = true;
    } else {
      slot->waiters++;
    }
    f = slot;
  }
  if (first) {
    auto r = performOnce(ctx, method, path, query, body, contentType);
    size_t waiting = 0;
    {
      std::lock_guard<std::mutex> lk(flightsMu_);
      // Removed before the answer is published: a GET arriving from now on starts a new request
      // instead of reusing a finished one.
      flights_.erase(key);
      waiting = f->waiters;  // none can join now
    }
    {
      std::lock_guard<std::mutex> lk(f->mu);
      // A copy for those waiting only: a pod list can be tens of megabytes.
      if (waiting > 0) f->answer = r;
      f->leaderEnded = ctx.done();
      f->done = true;
    }
    f->cv.notify_all();
    return r;
  }
  auto leave = [&] {
    std::lock_guard<std::mutex> lk(flightsMu_);
    f->waiters--;
  };
  {
    // Without the lock the context could end between the waiter's check and its sleep, and the
    // wake-up would be lost. f is captured by value, so the Flight lasts as long as the callback.
    auto wake = ctx.onDone([f] {
      std::lock_guard<std::mutex> lk(f->mu);
      f->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(f->mu);
    f->cv.wait(lk, [&] { return f->done || ctx.done(); });
    // A result is passed over when the first caller's context had ended, as it may be no more than
    // that caller's cancellation. Other errors are shared like an answer.
    if (f->done && !f->leaderEnded && f->answer) {
      auto r = *f->answer;
      lk.unlock();
      leave();
      return r;
    }
  }
  leave();
  if (ctx.done()) return ctx.err();
  // Reached when the first caller's context ended. This asks directly, without a new Flight, so
  // those left waiting each send their own GET and do not wait a second time.
  return performOnce(ctx, method, path, query, body, contentType);
}

Result<client::Response> Transport::performOnce(const Context& ctx, const std::string& method,
                                                const std::string& path,
                                                const std::string& query,
                                                const std::string& body,
                                                const std::string& contentType) {
  // Two passes at most: a second 401 goes back to the caller as an ordinary response. The request
  // is built anew each time, since the second pass needs the credentials auth() gets after
  // invalidate().
  for (int attempt = 0;; attempt++) {
    auto req = buildRequest(ctx, method, path, query, body, contentType);
    if (!req.ok()) return req.error();
    auto r = http_.perform(ctx, *req);
    if (!r.ok()) return r;
    // A 401 may mean the plugin's credential was revoked early: ask it once more.
    if (r->status == 401 && cfg_.exec && attempt == 0) {
      invalidate();
      continue;
    }
    return r;
  }
}

Result<client::Response> Transport::stream(const Context& ctx, const std::string& path,
                                           const std::string& query,
                                           const std::function<bool(std::string_view)>& sink) {
  for (int attempt = 0;; attempt++) {
    auto req = buildRequest(ctx, "GET", path, query, {}, {});
    if (!req.ok()) return req.error();
    // Set when the headers arrive, and then decides where the body pieces go. Both variables are
    // fresh on each pass, so the text of a 401 does not mix with the next answer.
    int status = 0;
    std::string errBody;
    auto r = http_.stream(
        ctx, *req,
        [&](int s, const std::vector<std::pair<std::string, std::string>>&) { status = s; },
        [&](std::string_view piece) {
          if (status >= 200 && status < 300) return sink(piece);
          // Text is no longer kept once 1 MiB is reached, but returning true lets the answer be
          // read to its end.
          if (errBody.size() < (1 << 20)) errBody.append(piece);
          return true;
        });
    if (!r.ok()) return r;
    // A retry is possible here because nothing of a 401 has reached the sink.
    if (r->status == 401 && cfg_.exec && attempt == 0) {
      invalidate();
      continue;
    }
    if (r->status < 200 || r->status >= 300) r->body = std::move(errBody);
    return r;
  }
}

}  // namespace bf::kube
