#pragma once
// The browser terminal: a WebSocket from the page relayed to an exec of a shell in a
// container. The pieces here (size queue, pipes, message parsing, the exit marker) are
// free of the handler so they can be tested on their own.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/kube/exec.h"

namespace bf::pods {

// Terminal sizes on their way from the browser to the exec stream. Offers never wait:
// a size that finds the queue full is dropped, since a later resize supersedes it.
class WsSizeQueue : public kube::TerminalSizeQueue {
 public:
  static constexpr size_t kCapacity = 4;

  // False when the size was dropped (queue full or closed).
  bool offer(kube::TerminalSize s);
  // Waits for the next size; nullopt once the queue is closed and empty.
  std::optional<kube::TerminalSize> next() override;
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kube::TerminalSize> q_;
  bool closed_ = false;
};

// What a browser message asks for.
struct ShellMessage {
  enum class Kind { Ignore, Input, Resize };
  Kind kind = Kind::Ignore;
  std::string_view input;   // Input: the bytes after "0:" (may be empty)
  kube::TerminalSize size;  // Resize
};
// "0:" + bytes is input, "1:" + {"cols":C,"rows":R} a resize; everything else
// (shorter than two bytes, other prefixes, a resize that does not decode) is ignored.
// The view points into `data`.
ShellMessage parseShellMessage(std::string_view data);
// The resize object: an object whose "cols" and "rows" members (names matched without
// regard to case) are integers in 0..65535; absent members are 0. nullopt when the text
// is not such an object.
std::optional<kube::TerminalSize> parseResize(std::string_view json);

// The upgrade is allowed without an Origin header, or when the Origin's host (with its
// port) equals the request's Host, compared without regard to ASCII case.
bool originAllowed(bool hasOrigin, std::string_view origin, std::string_view host);

// Keystrokes on their way to the exec stream. A write returns once the stream has
// taken every byte (or the pipe was closed), so nothing piles up behind a stalled shell.
class InputPipe {
 public:
  // False when the pipe was closed before all bytes were taken.
  bool write(std::string_view data);
  // Up to cap bytes of the pending write; waits for one. 0 once closed.
  size_t read(char* buf, size_t cap);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool closed_ = false;
};

// Terminal output on its way to the browser. Writers block while `limit` bytes wait;
// once the reader has gone (closeRead) writes are dropped at once, so the exec stream
// never stalls on a browser that is no longer there.
class OutputPipe {
 public:
  explicit OutputPipe(size_t limit = 64 * 1024) : limit_(limit) {}
  void write(std::string_view data);
  // Up to cap bytes of what is waiting; waits for some. 0 at end of output.
  size_t read(char* buf, size_t cap);
  void closeWrite();  // end of output: read() returns 0 once drained
  void closeRead();   // the reader is gone: pending and later writes are dropped

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t off_ = 0;
  size_t limit_;
  bool writeClosed_ = false, readClosed_ = false;
};

// Output is relayed in text frames of at most this many bytes.
inline constexpr size_t kShellChunk = 4096;

// Browsers drop a WebSocket whose text frame is not valid UTF-8, and terminal output cut
// at a fixed size can split a character. Keeps text frames valid: an incomplete
// sequence at the end of `in` waits in `carry` for the next read, bytes that can never
// form a character become U+FFFD, and no frame exceeds kShellChunk bytes. With `last`
// set, whatever waits in `carry` is flushed too.
std::vector<std::string> utf8Frames(std::string& carry, std::string_view in, bool last = false);

// The end of a shell: a text frame "__exit__: " + reason, then a close frame 1000 with
// the same reason (only sent when the reason fits a control frame; the connection is
// closed either way). Failures are ignored: the browser may already be gone.
void writeWsExit(http::WebSocket& ws, std::string_view reason);

// The command every shell runs: bash when the image has it, else sh.
kube::ExecRequest shellExecRequest(std::string ns, std::string pod, std::string container);

}  // namespace bf::pods
