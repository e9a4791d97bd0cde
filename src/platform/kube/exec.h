#pragma once
// Remote command execution in a container over the API server's WebSocket form of the
// remote-command protocol (subprotocols v5.channel.k8s.io, then v4.channel.k8s.io;
// channel bytes 0 stdin, 1 stdout, 2 stderr, 3 error/status, 4 resize).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/kube/api.h"

namespace bf::kube {

struct TerminalSize {
  uint16_t width = 0, height = 0;
};

// Where terminal sizes come from: next() blocks for the next size and returns nullopt
// once no more will come.
class TerminalSizeQueue {
 public:
  virtual ~TerminalSizeQueue() = default;
  virtual std::optional<TerminalSize> next() = 0;
};

struct ExecRequest {
  std::string namespace_, pod, container;  // container may be empty (the default one)
  std::vector<std::string> command;
  bool stdin = true, stdout = true, stderr = true, tty = false;
};

struct ExecStreams {
  // Fills buf with standard input; returns the count, 0 at end of input.
  std::function<size_t(char* buf, size_t cap)> readStdin;
  // Receive output; return false to stop the stream.
  std::function<bool(std::string_view)> writeStdout;
  std::function<bool(std::string_view)> writeStderr;
  TerminalSizeQueue* sizes = nullptr;
  // Called once when the stream is over, before execStream returns: it must make a
  // readStdin or sizes->next() that is still waiting return (0 / nullopt), since
  // execStream waits for its input pumps to finish.
  std::function<void()> interrupt;
};

// Runs the command until it ends, the connection fails or ctx ends. Success when the
// command exited 0; otherwise the error text the API server reported (for instance
// "command terminated with non-zero exit code: ..."), or the connection's failure.
Status execStream(const Context& ctx, Client& client, const ExecRequest& req, ExecStreams& io);

// The WebSocket URL of an exec request against the API server at `host` (https becomes
// wss, http ws; a path prefix is kept). An error when host is not such a URL.
Result<std::string> execUrl(const std::string& host, const ExecRequest& req);

// The final status a remote command reports on channel 3: success, or an Error with
// the Status message (code = the exit code for a non-zero exit).
Status decodeExecStatus(std::string_view payload);

}  // namespace bf::kube
