/*
 * Times a pod's endpoint and replies with the samples and their statistics as JSON. handleProbe
 * runs the sequence: decode and check the body, open a temporary forward, wait until it is ready,
 * call probeOnce for one sample after another, stop the forward, then summarize. probeOnce hands
 * the raw timing marks to fillPhases, which turns them into phase lengths. A non-empty err marks a
 * sample as failed, and summarize leaves such samples out. The samples share the forward and the
 * 90 second context, but no connection.
 */
#include "traffic/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "core/server.h"
#include "platform/json/members.h"
#include "platform/base/strings.h"
#include "platform/client/client.h"
#include "platform/proc/proc.h"
#include "core/kubectl.h"
#include "traffic/forward.h"

namespace bf::traffic {

void ProbeSample::toJson(json::Writer& w) const {
  w.beginObject();
  w.member("dnsMs", dnsMs);
  w.member("connectMs", connectMs);
  w.member("tlsMs", tlsMs);
  w.member("waitMs", waitMs);
  w.member("transferMs", transferMs);
  w.member("totalMs", totalMs);
  w.member("status", int64_t{status});
  w.member("bytes", bytes);
  if (!err.empty()) w.member("err", err);
  w.endObject();
}

void ProbeStat::toJson(json::Writer& w) const {
  w.beginObject().member("min", min).member("avg", avg).member("max", max).endObject();
}

void ProbeResult::toJson(json::Writer& w) const {
  w.beginObject();
  w.member("target", target);
  w.member("proto", proto);
  w.member("okCount", int64_t{okCount});
  w.member("count", int64_t{count});
  w.key("samples").beginArray();
  for (const auto& s : samples) s.toJson(w);
  w.endArray();
  // The order here is the order of the statistics in the JSON.
  const std::pair<const char*, const ProbeStat*> stats[] = {
      {"dns", &dns},   {"connect", &connect},   {"tls", &tls},
      {"wait", &wait}, {"transfer", &transfer}, {"total", &total}};
  for (const auto& [k, st] : stats) {
    w.key(k);
    st->toJson(w);
  }
  w.endObject();
}

// 1234 us gives 1.23 and 4 us gives 0, so a very short phase can look like one that never
// happened.
double usToMs(int64_t us) { return round2(static_cast<double>(us) / 1000); }

double msSince(std::chrono::steady_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - t)
                .count();
  return usToMs(us);
}

ProbeStat stat(const std::vector<double>& v) {
  if (v.empty()) return {};
  // Starting at the first value matters: a 0 here would be reported as the minimum of positive
  // times. The mean is rounded even when the input already was, as 1.01, 1.02 and 1.02 average
  // 1.01667 and give 1.02.
  double lo = v[0], hi = v[0], sum = 0;
  for (double x : v) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
    sum += x;
  }
  return {round2(lo), round2(sum / static_cast<double>(v.size())), round2(hi)};
}

std::string cleanProbeErr(const std::string& err) {
  if (startsWith(err, "Get ") && err.find(": ") != std::string::npos) {
    // Searching from the end drops nested causes down to the innermost: `Get "u": dial: timeout`
    // gives "timeout". The 2 skips the colon and the space.
    return std::string(trimSpace(std::string_view(err).substr(err.rfind(": ") + 2)));
  }
  return err;
}

std::string normScheme(std::string_view s) {
  // Blanks and case are dropped first, so " HTTPS " counts as https. The result goes straight into
  // a URL, and returning one of two literals keeps other text out of it.
  return toLower(trimSpace(s)) == "https" ? "https" : "http";
}

std::string normPath(std::string_view s) {
  std::string p(trimSpace(s));
  // Must come before p[0] is read. Blanks alone end up here too, after the trim.
  if (p.empty()) return "/";
  if (p[0] != '/') p.insert(p.begin(), '/');
  return p;
}

Result<ProbeRequest> decodeProbeRequest(const json::Value& body) {
  ProbeRequest q;
  for (auto [key, out] : {std::pair{"namespace", &q.ns}, std::pair{"pod", &q.pod},
                          std::pair{"scheme", &q.scheme}, std::pair{"path", &q.path}}) {
    if (auto st = json::takeString(body, key, out); !st) return st.error();
  }
  if (auto st = json::takeInt(body, "port", &q.port); !st) return st.error();
  if (auto st = json::takeInt(body, "samples", &q.samples); !st) return st.error();
  q.ns = std::string(trimSpace(q.ns));
  q.pod = std::string(trimSpace(q.pod));
  q.scheme = normScheme(q.scheme);
  q.path = normPath(q.path);
  // Clamped, not refused: the default 0 becomes 1 and 500 becomes 20. handleProbe relies on this
  // range when it narrows the value to int.
  q.samples = std::clamp<int64_t>(q.samples, 1, 20);
  return q;
}

std::string checkTarget(const std::string& ns, const std::string& pod, int64_t port) {
  if (ns.empty() || pod.empty()) return "namespace and pod required";
  if (port < 1 || port > 65535) return "a valid pod port is required";
  return checkPodArg(pod);
}

void fillPhases(ProbeSample& s, const PhaseMarks& m, double totalMs) {
  // For a literal address the lookup shows as 0, yet its mark is still subtracted from connect
  // below, so that short span ends up in the wait.
  int64_t lookup = m.namedHost ? m.lookupUs : 0;
  s.dnsMs = usToMs(lookup);
  // Marks are cumulative, so a phase is its mark less the one before. On a named host with no
  // redirect, marks of 2000, 5000, 9000 and 30000 us and a total of 35 ms give dns 2, connect 3,
  // tls 4, wait 21 and transfer 5. The max keeps marks out of order from giving a negative phase.
  s.connectMs = m.connectUs > 0 ? usToMs(std::max<int64_t>(0, m.connectUs - m.lookupUs)) : 0;
  s.tlsMs = m.tlsUs > 0 ? usToMs(std::max<int64_t>(0, m.tlsUs - m.connectUs)) : 0;
  s.totalMs = totalMs;
  if (m.firstByteUs > 0) {
    // The marks restart with each request, so the time before this hop is added back: a hop start
    // of 40000 us and a first byte at 10000 us give 50 ms. Earlier hops therefore count as wait.
    double f = static_cast<double>(m.hopStartUs + m.firstByteUs) / 1000;
    s.waitMs = round2(std::max(0.0, f - s.dnsMs - s.connectMs - s.tlsMs));
    // totalMs is already rounded and f is not, so the difference can fall just below 0.
    s.transferMs = std::max(0.0, round2(s.totalMs - f));
  }
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isAddressLiteral(std::string host) {
  // inet_pton takes no brackets, so "[::1]" is cut to "::1" first.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::pair<ProbeSample, std::string> probeOnce(const Context& ctx, const std::string& url) {
  ProbeSample s;
  client::Request req;
  req.url = url;
  req.keepAlive = false;
  req.tls.insecureSkipVerify = true;  // a pod's own certificate never names 127.0.0.1
  // Redirects are ours to follow: only back to the forwarded pod, never to whatever
  // else listens on this machine.
  req.followRedirects = false;
  req.proxy = client::kNoProxy;  // the forward is local
  req.timeout = std::chrono::seconds(20);
  const auto origin = client::originOf(url);
  client::HttpClient c;  // its own pool: nothing carries over between samples
  int64_t bytes = 0;
  auto elapsedUs = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 from)
        .count();
  };
  const auto start = std::chrono::steady_clock::now();
  // Counts the redirects already followed, so with a limit of 5 at most six requests go out.
  for (int redirects = 0;; redirects++) {
    const int64_t hopStartUs = elapsedUs(start);
    // Only the final answer's body counts, not those of the redirects before it.
    bytes = 0;
    auto resp = c.stream(
        ctx, req, [](int, const auto&) {},
        [&bytes](std::string_view piece) {
          bytes += static_cast<int64_t>(piece.size());
          return true;
        });
    if (!resp) {
      // Worded in the form cleanProbeErr recognises, so just the innermost cause remains. The
      // phases, status and bytes stay 0.
      s.err = cleanProbeErr("Get " + quoteGo(req.url) + ": " + resp.error().text);
      s.totalMs = msSince(start);
      return {s, ""};
    }
    const bool follow = isRedirect(resp->status) && !resp->redirectUrl.empty();
    std::string stop;
    if (follow) {
      auto next = client::originOf(resp->redirectUrl);
      // An origin that could not be worked out, on either side, counts as a different one.
      if (!origin || !next || !(*next == *origin)) {
        stop = "redirect to another host not followed: " + resp->redirectUrl;
      } else if (redirects == kMaxRedirects) {
        stop = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
      } else {
        req.url = resp->redirectUrl;
        continue;
      }
    }
    // A sample ended by a refused redirect still carries that redirect's status and phases. With
    // no stop text err stays empty, so an answer such as 500 counts as ok in summarize.
    const auto& t = resp->timing;
    fillPhases(s,
               {t.dnsUs, t.connectUs, t.tlsUs, t.firstByteUs, hopStartUs,
                origin && !isAddressLiteral(origin->host)},
               msSince(start));
    s.status = resp->status;
    s.bytes = bytes;
    s.err = stop;
    return {s, resp->proto};
  }
}

namespace {

// One TCP connect to 127.0.0.1:port within `limit`.
bool tryConnect(int port, std::chrono::milliseconds limit) {
  // Non-blocking, so that poll below can bound the connect by `limit`.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A writable socket only means the attempt has ended; SO_ERROR tells whether it succeeded.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

Status waitLocalPort(const Context& ctx, int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ctx.done()) {
    if (tryConnect(port, std::chrono::milliseconds(300))) return {};
    // Checked after an attempt, so even a zero timeout gets one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("timed out waiting for 127.0.0.1:" + std::to_string(port));
    }
    ctx.waitFor(std::chrono::milliseconds(150));
  }
  return ctx.err();
}

void summarize(ProbeResult& r) {
  std::vector<double> dns, connect, tls, wait, transfer, total;
  r.okCount = 0;
  for (const auto& s : r.samples) {
    // A failed sample's unfilled phases are 0 and would pull the minimum and mean down. If every
    // sample failed, the lists stay empty and the statistics are all 0.
    if (!s.err.empty()) continue;
    r.okCount++;
    dns.push_back(s.dnsMs);
    connect.push_back(s.connectMs);
    tls.push_back(s.tlsMs);
    wait.push_back(s.waitMs);
    transfer.push_back(s.transferMs);
    total.push_back(s.totalMs);
  }
  r.dns = stat(dns);
  r.connect = stat(connect);
  r.tls = stat(tls);
  r.wait = stat(wait);
  r.transfer = stat(transfer);
  r.total = stat(total);
}

core::Reply handleProbe(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto body = json::parseObject(r.body);
  if (!body) return core::httpError(400, "bad body: " + body.error().text);
  auto q = decodeProbeRequest(*body);
  if (!q) return core::httpError(400, "bad body: " + q.error().text);
  if (auto msg = checkTarget(q->ns, q->pod, q->port); !msg.empty()) {
    return core::httpError(400, msg);
  }
  if (!proc::lookPath("kubectl")) {
    return core::httpError(400, "kubectl not found on PATH - needed to reach the pod");
  }
  auto local = core::freePort();
  if (!local) return core::httpError(500, "alloc local port: " + local.error().text);

  // One limit for the forward and all samples together, since 20 samples of 20 s could take 400 s.
  // Declared before fwd, so it outlives it.
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(90)));
  TempForward fwd(ctx, s.kubeconfigPath(), q->ns, q->pod, q->port, *local);
  if (auto e = fwd.waitReady(std::chrono::seconds(10))) return *e;

  std::string url = q->scheme + "://127.0.0.1:" + std::to_string(*local) + q->path;
  ProbeResult res;
  res.target = q->scheme + "://" + q->pod + "." + q->ns + ":" + std::to_string(q->port) + q->path;
  res.count = static_cast<int>(q->samples);
  for (int i = 0; i < res.count; ++i) {
    auto [sample, proto] = probeOnce(ctx, url);
    res.samples.push_back(std::move(sample));
    if (res.proto.empty()) res.proto = proto;
  }
  fwd.stop();
  summarize(res);
  // One success is enough for a 200, with the failed samples still listed beside it.
  if (res.okCount == 0) {
    std::string first = res.samples.empty() ? "" : res.samples.front().err;
    return core::httpError(502, first.empty() ? "all probes failed" : first);
  }
  json::Writer jw;
  res.toJson(jw);
  core::writeJSONRaw(w, 200, jw.str());
  return {};
}

}  // namespace bf::traffic
