/*
 * Lets tests exercise the HTTP code at two levels. Over a real connection, TestServer runs a
 * Server on its own thread, roundTrip writes raw bytes and reads until the server closes, and
 * parseResponse splits the result into status, headers and body. Without a connection, makeRequest
 * and RecordingWriter call a handler directly. The socket helpers report failure as -1 or an empty
 * string and do not throw, so a broken connection shows up as a Parsed with status 0.
 */
#pragma once
// Test plumbing: a server on a free loopback port, a raw socket client and a writer
// that records what a handler did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http/http.h"

namespace bf::http::testing {

// The handler runs while this object lives, so whatever it captures by reference must be declared
// before the server and thus be destroyed after it.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) : srv_(std::move(h), std::move(opts)) {
    // Port 0 lets the system choose a free port. It is read back after listen and before the
    // thread starts, so port() is valid once the constructor returns.
    auto st = srv_.listen("127.0.0.1:0");
    if (!st) throw std::runtime_error(st.error().text);
    port_ = srv_.port();
    thread_ = std::thread([this] { (void)srv_.serve(); });
  }
  ~TestServer() {
    // The close has to come before the join, because the thread ends only when serve returns.
    srv_.close();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  Server srv_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The caller owns the returned descriptor and must close it; -1 means there is nothing to close.
inline int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads whatever arrives within `wait` (or until EOF); empty string at EOF.
inline std::string readSome(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  pollfd p{fd, POLLIN, 0};
  // A timeout and a poll error also give an empty string, so callers cannot tell them from EOF.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Stops at EOF or after five seconds of silence. A server that keeps the connection open therefore
// costs the full wait.
inline std::string readAll(int fd) {
  std::string out;
  for (;;) {
    std::string s = readSome(fd);
    if (s.empty()) return out;
    out += s;
  }
}

// Sends one raw request and returns everything the server sends until it closes.
inline std::string roundTrip(uint16_t port, std::string_view request) {
  int fd = dialLoopback(port);
  if (fd < 0) return "";
  sendAll(fd, request);
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

struct Parsed {
  // Stays 0 when the data has no complete header block.
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
};

// Parses one answer: status, headers and a body framed by Content-Length, chunks or
// the end of the data.
inline Parsed parseResponse(std::string_view raw, bool headOnly = false) {
  Parsed p;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || raw.size() < 12) return p;
  // In "HTTP/1.1 200 OK" the version and a space fill positions 0 to 8, so the code is the three
  // characters from 9. The size check of 12 above covers them.
  p.status = std::stoi(std::string(raw.substr(9, 3)));
  std::string_view head = raw.substr(0, end);
  size_t pos = head.find("\r\n");
  // pos stands on the line break before the header being read, which skips the status line. The
  // last header has no break after it and runs to the end of head.
  while (pos != std::string_view::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      p.headers.add(line.substr(0, colon), v);
    }
    pos = next;
  }
  std::string_view body = raw.substr(end + 4);
  // An answer to HEAD may carry a Content-Length with no body behind it.
  if (headOnly) return p;
  if (p.headers.get("Transfer-Encoding") == "chunked") {
    p.chunked = true;
    while (!body.empty()) {
      auto eol = body.find("\r\n");
      // Chunk sizes are hexadecimal. For "5\r\nhello\r\n" eol is 1 and n is 5, so the data starts
      // at 3 and 1+2+5+2 = 10 characters are dropped. A size of 0 ends the body.
      size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
      if (n == 0) break;
      p.body += body.substr(eol + 2, n);
      body.remove_prefix(eol + 2 + n + 2);
    }
  } else if (p.headers.has("Content-Length")) {
    p.body = body.substr(0, std::stoul(p.headers.get("Content-Length")));
  } else {
    p.body = body;
  }
  return p;
}

// Each line in extra must end with its own line break. "Connection: close" makes the server end
// the connection, which is what lets the read finish without waiting for the timeout.
inline Parsed get(uint16_t port, const std::string& target, const std::string& extra = "") {
  return parseResponse(roundTrip(
      port, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n"));
}

// Records what a handler did, without a socket.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return h; }
  void writeHeader(int s) override {
    // The first status wins, and the headers are copied at that moment. Later changes to h do not
    // reach sent, just as they could not reach a client.
    if (status) return;
    status = s;
    sent = h;
  }
  bool write(std::string_view d) override {
    // A body written without a status implies 200, so the headers are frozen here at the latest.
    if (!status) writeHeader(200);
    body += d;
    return true;
  }
  bool flush() override { return true; }
  bool headerWritten() const override { return status != 0; }
  Result<std::shared_ptr<WebSocket>> upgradeWebSocket(std::string_view) override {
    return Error("not a connection");
  }

  Headers h, sent;
  int status = 0;
  std::string body;
};

inline Request makeRequest(std::string method, std::string path, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

}  // namespace bf::http::testing
