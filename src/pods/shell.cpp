// The browser terminal. Per connection three threads share the work: the handler runs
// the exec stream, a reader takes the browser's messages (keystrokes into the input
// pipe, resizes into the size queue), and an output task sends what the shell prints.
// Only the output task writes to the WebSocket while the stream runs; the handler
// writes the exit marker after the output task has finished, so there is one writer
// at a time and every byte of output goes out before the marker.
#include "pods/shell.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "core/server.h"
#include "platform/base/strings.h"
#include "platform/http/http_util.h"
#include "platform/kube/transport.h"
#include "pods/pod_ops.h"
#include "pods/routes.h"

namespace bf::pods {

// ---- size queue

bool WsSizeQueue::offer(kube::TerminalSize s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || q_.size() >= kCapacity) return false;
  q_.push_back(s);
  cv_.notify_one();
  return true;
}

std::optional<kube::TerminalSize> WsSizeQueue::next() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  kube::TerminalSize s = q_.front();
  q_.pop_front();
  return s;
}

void WsSizeQueue::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- browser messages

// ---- pipes

bool InputPipe::write(std::string_view data) {
  if (data.empty()) return true;  // nothing to hand over; an empty read would mean the end
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return pending_.empty() || closed_; });
  if (closed_) return false;
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lk, [&] { return pending_.empty() || closed_; });
  bool taken = pending_.empty();
  pending_ = {};
  cv_.notify_all();
  return taken;
}

size_t InputPipe::read(char* buf, size_t cap) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !pending_.empty() || closed_; });
  if (closed_ || cap == 0) return 0;
  size_t n = std::min(cap, pending_.size());
  std::memcpy(buf, pending_.data(), n);
  pending_.remove_prefix(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void InputPipe::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void OutputPipe::write(std::string_view data) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!data.empty()) {
    cv_.wait(lk, [&] { return readClosed_ || writeClosed_ || buf_.size() - off_ < limit_; });
    if (readClosed_ || writeClosed_) return;  // nobody will read it: drop
    size_t room = limit_ - (buf_.size() - off_);
    size_t n = std::min(room, data.size());
    if (off_ > 0 && off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    cv_.notify_all();
  }
}

size_t OutputPipe::read(char* buf, size_t cap) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return off_ < buf_.size() || writeClosed_ || readClosed_; });
  if (readClosed_ || off_ == buf_.size()) return 0;
  size_t n = std::min(cap, buf_.size() - off_);
  std::memcpy(buf, buf_.data() + off_, n);
  off_ += n;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > limit_) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  cv_.notify_all();
  return n;
}

void OutputPipe::closeWrite() {
  std::lock_guard<std::mutex> lk(mu_);
  writeClosed_ = true;
  cv_.notify_all();
}

void OutputPipe::closeRead() {
  std::lock_guard<std::mutex> lk(mu_);
  readClosed_ = true;
  buf_.clear();
  off_ = 0;
  cv_.notify_all();
}

// ---- the end of a shell

void writeWsExit(http::WebSocket& ws, std::string_view reason) {
  std::string marker = "__exit__: ";
  marker += reason;
  (void)ws.send(http::WsMessage{false, std::move(marker)});
  // The WebSocket bounds the closing handshake at 2 seconds and, for a reason too long
  // for a control frame, closes without one.
  (void)ws.close(1000, reason);
}

kube::ExecRequest shellExecRequest(std::string ns, std::string pod, std::string container) {
  kube::ExecRequest req;
  req.namespace_ = std::move(ns);
  req.pod = std::move(pod);
  req.container = std::move(container);
  req.command = {"/bin/sh", "-c", "bash || sh"};
  req.stdin = req.stdout = req.stderr = true;
  req.tty = true;
  return req;
}

// The refusals before the upgrade are plain text, not JSON: the handler writes them
// itself and always returns done.
core::Reply handleShell(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string ns = r.query("ns"), pod = r.query("pod"), container = r.query("container");
  if (ns.empty() || pod.empty()) {
    http::httpError(w, "ns and pod required", 400);
    return {};
  }
  // Another page must not drive a shell in the operator's cluster through the
  // operator's browser. Requests that are not a handshake at all are left to the
  // upgrade, which explains what is missing.
  bool handshake =
      r.method == "GET" && r.isWebSocketUpgrade() && r.header("Sec-WebSocket-Version") == "13";
  if (handshake && !originAllowed(r.headers.has("Origin"), r.header("Origin"), r.header("Host"))) {
    w.header().set("Sec-Websocket-Version", "13");
    http::httpError(w, http::statusText(403), 403);
    return {};
  }
  auto upgraded = w.upgradeWebSocket();
  if (!upgraded) return {};  // the upgrade answered the request itself
  std::shared_ptr<http::WebSocket> ws = *upgraded;

  core::Clients c = s.clients();
  kube::ExecRequest req = shellExecRequest(ns, pod, container);
  if (!c.k8s || !c.restCfg) {
    writeWsExit(*ws, "executor init: no cluster connection");
    return {};
  }
  auto base = kube::serverBaseUrl(*c.restCfg);
  auto url = base ? kube::execUrl(*base, req) : Result<std::string>(base.error());
  if (!url) {
    writeWsExit(*ws, "executor init: " + url.error().text);
    return {};
  }

  auto input = std::make_shared<InputPipe>();
  auto output = std::make_shared<OutputPipe>();
  auto sizes = std::make_shared<WsSizeQueue>();
  Context execCtx = r.ctx.withCancel();

  std::thread reader([ws, input, sizes, execCtx] {
    for (;;) {
      auto m = ws->receive();
      if (!m) break;  // the browser closed, the connection broke, or we closed it
      ShellMessage msg = parseShellMessage(m->data);
      if (msg.kind == ShellMessage::Kind::Input) {
        input->write(msg.input);
      } else if (msg.kind == ShellMessage::Kind::Resize) {
        sizes->offer(msg.size);
      }
    }
    input->close();
    sizes->close();
    // With the browser gone nobody can use the shell; a foreground program that
    // ignores the end of input must not keep the exec alive.
    execCtx.cancel();
  });

  std::thread outputTask([ws, output] {
    char buf[kShellChunk];
    std::string carry;
    for (;;) {
      size_t n = output->read(buf, sizeof buf);
      bool sent = true;
      for (auto& f : utf8Frames(carry, std::string_view(buf, n), n == 0)) {
        if (!ws->send(http::WsMessage{false, std::move(f)})) {
          sent = false;
          break;
        }
      }
      if (!sent) {
        output->closeRead();  // later output is drained and dropped
        break;
      }
      if (n == 0) break;
    }
  });

  kube::ExecStreams io;
  io.readStdin = [input](char* b, size_t cap) { return input->read(b, cap); };
  io.writeStdout = [output](std::string_view d) {
    output->write(d);
    return true;
  };
  io.writeStderr = io.writeStdout;
  io.sizes = sizes.get();
  io.interrupt = [input, sizes] {
    input->close();
    sizes->close();
  };

  // A name that is not one path segment would address another URL on the API server.
  Status st = kube::checkObjectPath(ns, pod);
  if (st) st = kube::execStream(execCtx, *c.k8s, req, io);

  output->closeWrite();
  input->close();
  outputTask.join();
  writeWsExit(*ws, st ? std::string("session ended") : st.error().text);
  execCtx.cancel();
  // The closed connection ends the reader's wait for the next message.
  reader.join();
  return {};
}

}  // namespace bf::pods
