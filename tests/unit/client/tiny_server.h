/*
 * The constructor binds a port, then starts a thread that accepts connections and hands each to a
 * worker. A worker cuts requests out of its own buffer, records each one under the mutex and then
 * calls the handler, so the handler can run on several threads at once. Waits on sockets look at
 * the stop flag about every 50 ms, which lets the destructor join the threads while clients still
 * hold connections open. A handler that blocks must be released first, or that join does not
 * finish.
 */
#pragma once
// A tiny loopback HTTP/1.1 server for client tests: a thread per connection,
// keep-alive honoured, each request handed to a callback that returns the raw
// answer. It records every request it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bf::testing {

struct SeenRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  int connection = 0;                                        // which accepted connection carried it
  // Expects a lower-case name and returns the first match. An absent header and one with an empty
  // value both give "".
  std::string header(const std::string& lowerName) const {
    for (const auto& [k, v] : headers)
      if (k == lowerName) return v;
    return {};
  }
};

class TinyServer {
 public:
  // The callback returns the full raw answer ("HTTP/1.1 200 OK\r\n...").
  using Handler = std::function<std::string(const SeenRequest&)>;

  explicit TinyServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; getsockname
    // below reads back which one it was.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set, because the thread uses fd_ at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~TinyServer() {
    // The order matters: the flag ends the loops, the join waits for them, and only then is the
    // socket closed. Closing it earlier could leave the accept loop polling a descriptor number
    // that has been given to something else.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a test can examine it while workers go on recording.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& contentType = "application/json") {
    // The length counts the body's bytes, which lets the client find the end of the answer on a
    // connection that stays open.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  // Returns false when the server is stopping or poll fails. A hang-up also counts as readable,
  // and the read that follows then ends the worker.
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void loop() {
    int conn = 0;
    while (!stop_) {
      if (!waitReadable(fd_)) break;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counting starts at 1, so the default 0 in SeenRequest matches no real connection.
      conn++;
      // A thread per connection: clients with their own pools hold idle connections open.
      workers_.emplace_back([this, c, conn] {
        serve(c, conn);
        ::close(c);
      });
    }
    // Only this thread touches workers_, so the list needs no lock, and joining here means the
    // destructor has just one thread to wait for.
    for (auto& w : workers_) w.join();
  }

  void serve(int c, int conn) {
    // Lives as long as the connection: one read can bring in bytes of the next request, and they
    // must be kept for the next round.
    std::string buf;
    while (!stop_) {
      size_t hdrEnd;
      while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!waitReadable(c)) return;
        char tmp[4096];
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      SeenRequest r;
      r.connection = conn;
      std::string head = buf.substr(0, hdrEnd);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // The target lies between the first and the last space. For "GET /a HTTP/1.1" these are at 3
      // and 6, so two characters are taken from position 4: "/a".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      r.method = first.substr(0, sp1);
      r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      size_t contentLength = 0;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The last header line has no line break left, since head was cut off before the blank
        // line.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        if (k == "content-length") contentLength = std::stoul(v);
        r.headers.emplace_back(k, v);
      }
      buf.erase(0, hdrEnd + 4);
      while (buf.size() < contentLength) {
        if (!waitReadable(c)) return;
        char tmp[4096];
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, contentLength);
      buf.erase(0, contentLength);
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Recorded before the handler runs, so a request is visible even while its answer is held
        // back, and surely by the time the client has the answer.
        seen_.push_back(r);
      }
      std::string out = handler_(r);
      size_t off = 0;
      while (off < out.size()) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone away into an error return; otherwise SIGPIPE would end the test process.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace bf::testing
