// Exec over the API server's WebSocket: every message is one channel byte and its
// payload. Three threads share the connection: the caller's reads the output channels,
// one pump sends standard input, one sends terminal sizes (the WebSocket takes sends
// from any thread).
#include "platform/kube/exec.h"

#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/http/ws_client.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bf::kube {

namespace {

constexpr char kStdin = 0, kStdout = 1, kStderr = 2, kError = 3, kResize = 4;
constexpr unsigned char kClose = 255;  // v5: payload names the channel to close
constexpr const char* kV5 = "v5.channel.k8s.io";
constexpr const char* kV4 = "v4.channel.k8s.io";

http::WsMessage frame(char channel, std::string_view payload) {
  http::WsMessage m;
  m.binary = true;
  m.data.reserve(payload.size() + 1);
  m.data.push_back(channel);
  m.data.append(payload);
  return m;
}

// Why a handshake was refused: the Status message in the answer's body when it has
// one ("pods \"x\" not found"), else the status text.
std::string handshakeError(const Error& e) {
  if (e.code < 100) return e.text;
  auto brace = e.text.find(": {");
  if (brace != std::string::npos) {
    auto v = json::parse(std::string_view(e.text).substr(brace + 2));
    if (v && v->isObject()) {
      std::string msg = (*v)["message"].asString();
      if (!msg.empty()) return msg;
    }
  }
  return http::statusText(e.code);
}

}  // namespace

Result<std::string> execUrl(const std::string& host, const ExecRequest& req) {
  std::string base;
  if (startsWith(host, "https://")) {
    base = "wss://" + host.substr(8);
  } else if (startsWith(host, "http://")) {
    base = "ws://" + host.substr(7);
  } else {
    return Error("invalid API server address " + quoteGo(host) + ": not an http or https URL");
  }
  auto q = base.find('?');
  if (q != std::string::npos) base.resize(q);
  size_t hostAt = base.find("://") + 3;
  if (hostAt >= base.size() || base[hostAt] == '/') {
    return Error("invalid API server address " + quoteGo(host) + ": no host");
  }
  while (base.back() == '/') base.pop_back();
  std::string url = base + "/api/v1/namespaces/" + urlEscapePath(req.namespace_) + "/pods/" +
                    urlEscapePath(req.pod) + "/exec?";
  std::string query;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!query.empty()) query += '&';
    query += k;
    query += '=';
    query += urlEscapeQuery(v);
  };
  for (const auto& c : req.command) add("command", c);
  if (!req.container.empty()) add("container", req.container);
  if (req.stdin) add("stdin", "true");
  if (req.stdout) add("stdout", "true");
  if (req.stderr) add("stderr", "true");
  if (req.tty) add("tty", "true");
  return url + query;
}

Status decodeExecStatus(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v || !v->isObject()) {
    std::string why = v ? "not an object" : v.error().text;
    return Error("error stream protocol error: " + why + " in " + quoteGo(payload));
  }
  const json::Value& s = *v;
  std::string status = s["status"].asString();
  if (status == "Success") return {};
  if (status != "Failure") return Error("error stream protocol error: unknown error");
  int code = 0;
  if (s["reason"].asString() == "NonZeroExitCode") {
    for (const auto& cause : s["details"]["causes"].asArray()) {
      if (cause["reason"].asString() != "ExitCode") continue;
      code = static_cast<int>(std::strtol(cause["message"].asString().c_str(), nullptr, 10));
      break;
    }
  }
  std::string msg = s["message"].asString();
  if (msg.empty()) msg = "command failed";
  return Error(msg, code);
}

Status execStream(const Context& ctx, Client& client, const ExecRequest& req, ExecStreams& io) {
  // Whatever happens, a pump waiting on the caller's input must be let go.
  struct Interrupt {
    ExecStreams& io;
    bool fired = false;
    void fire() {
      if (!fired && io.interrupt) io.interrupt();
      fired = true;
    }
    ~Interrupt() { fire(); }
  } interrupt{io};

  std::shared_ptr<http::WebSocket> ws;
  for (int attempt = 0;; attempt++) {
    auto info = client.connectionInfo(ctx);
    if (!info) return info.error();
    auto url = execUrl(info->host, req);
    if (!url) return url.error();
    http::Headers headers;
    for (const auto& [k, v] : info->headers) headers.add(k, v);
    http::WsTlsOptions tls;
    tls.caPem = info->caPem;
    tls.clientCertPem = info->clientCertPem;
    tls.clientKeyPem = info->clientKeyPem;
    tls.serverName = info->serverName;
    tls.insecureSkipVerify = info->insecureSkipVerify;
    auto dialed = http::dialWebSocket(ctx, *url, headers, {kV5, kV4}, tls);
    if (dialed) {
      ws = *dialed;
      break;
    }
    if (ctx.done()) return ctx.err();
    // Plugin credentials may have expired since they were cached: fetch fresh ones once.
    if (dialed.error().code == 401 && attempt == 0) {
      client.invalidateCredentials();
      continue;
    }
    return Error(handshakeError(dialed.error()), dialed.error().code);
  }
  const bool v5 = ws->subprotocol() == kV5;

  // Ending ctx closes the connection, which ends the read loop below. The close runs
  // on a thread of its own: it may wait for the peer, and whoever ended ctx must not.
  auto reg = ctx.onDone([ws] { std::thread([ws] { (void)ws->close(1000); }).detach(); });

  std::thread stdinPump, resizePump;
  if (req.stdin && io.readStdin) {
    stdinPump = std::thread([&io, ws, v5] {
      std::string buf(32 * 1024, '\0');
      for (;;) {
        size_t n = io.readStdin(buf.data(), buf.size());
        if (n == 0) break;
        if (!ws->send(frame(kStdin, std::string_view(buf.data(), n)))) return;
      }
      // v4 cannot say that input ended; v5 can, so a command reading to the end of its
      // input (cat, a shell without a terminal) finishes.
      if (v5) (void)ws->send(frame(static_cast<char>(kClose), std::string_view("\0", 1)));
    });
  }
  if (req.tty && io.sizes) {
    resizePump = std::thread([&io, ws] {
      while (auto s = io.sizes->next()) {
        json::Writer j;
        j.beginObject().member("Width", int64_t{s->width}).member("Height", int64_t{s->height});
        j.endObject();
        if (!ws->send(frame(kResize, j.take()))) return;
      }
    });
  }

  std::optional<Status> final;
  Error broken;
  for (;;) {
    auto m = ws->receive();
    if (!m) {
      broken = m.error();
      break;
    }
    if (m->data.empty()) continue;
    char ch = m->data[0];
    std::string_view payload = std::string_view(m->data).substr(1);
    if (ch == kStdout || ch == kStderr) {
      if (payload.empty()) continue;  // the opening message some servers send per channel
      auto& sink = ch == kStdout ? io.writeStdout : io.writeStderr;
      if (sink && !sink(payload)) {
        final = Status(Error("exec: output closed by the receiver"));
        break;
      }
    } else if (ch == kError) {
      if (payload.empty()) continue;
      final = decodeExecStatus(payload);
      break;  // the server closes right after its status
    }
  }
  reg.release();
  (void)ws->close(1000);
  interrupt.fire();
  if (stdinPump.joinable()) stdinPump.join();
  if (resizePump.joinable()) resizePump.join();
  if (final) return *final;
  if (ctx.done()) return ctx.err();
  return broken;
}

}  // namespace bf::kube
