/*
 * Runs a real server on a loopback port and talks to it over raw sockets, so that framing, limits
 * and timing are seen as a client sees them. Handlers run on the server's side while the test
 * thread plays the client; promises, shared futures and atomics carry values and signals between
 * the two. Several tests use short sleeps to let the server reach a state before the next step.
 * Where a connection stays open, the client reads until an expected marker appears, since one read
 * may return just part of an answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/http/http.h"
#include "support.h"

namespace bf::http {
namespace {

using testing::dialLoopback;
using testing::get;
using testing::parseResponse;
using testing::readSome;
using testing::roundTrip;
using testing::sendAll;
using testing::TestServer;

TEST(Server, AnswersWithLengthDateAndKeepsTheConnection) {
  TestServer s([](Request& r, ResponseWriter& w) { writeText(w, 200, "hi " + r.path); });
  int fd = dialLoopback(s.port());
  ASSERT_GE(fd, 0);
  // Both requests use the same socket, so the second passes only if the server kept the connection
  // open.
  for (std::string path : {"/one", "/two"}) {
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string raw;
    // The body comes last, so once its text is in raw the headers are complete too.
    while (raw.find("hi " + path) == std::string::npos) {
      std::string more = readSome(fd);
      ASSERT_FALSE(more.empty()) << "connection closed after " << raw;
      raw += more;
    }
    auto p = parseResponse(raw);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, "hi " + path);
    EXPECT_EQ(p.headers.get("Content-Length"), std::to_string(p.body.size()));
    EXPECT_EQ(p.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(p.headers.get("Date").ends_with(" GMT"));
    EXPECT_FALSE(p.chunked);
  }
  ::close(fd);
}

TEST(Server, DecodesTheRequest) {
  // A promise takes one value, so this handler may run only once. Waiting on its future also hands
  // the request over to the test thread.
  std::promise<Request> seen;
  TestServer s([&](Request& r, ResponseWriter& w) {
    seen.set_value(r);
    writeText(w, 200, "ok");
  });
  auto raw = roundTrip(s.port(),
                       "POST /a%20b/c%2Fd?x=1&y=a+b%26&z&bad=%zz HTTP/1.1\r\nHost: t\r\n"
                       "X-Thing: one\r\nx-thing: two\r\nContent-Length: 4\r\nConnection: close\r\n"
                       "\r\nbody");
  EXPECT_EQ(parseResponse(raw).status, 200);
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a%20b/c%2Fd?x=1&y=a+b%26&z&bad=%zz");
  // The path is fully decoded, so %2F becomes a slash like the others, while target keeps the
  // bytes as sent.
  EXPECT_EQ(r.path, "/a b/c/d");
  EXPECT_EQ(r.rawQuery, "x=1&y=a+b%26&z&bad=%zz");
  // The query is split at & before decoding, so the %26 inside y stays part of its value. A plus
  // sign becomes a space.
  EXPECT_EQ(r.query("y"), "a b&");
  EXPECT_EQ(r.query("x"), "1");
  EXPECT_TRUE(r.hasQuery("z"));
  EXPECT_FALSE(r.hasQuery("bad"));  // a malformed pair is dropped, the rest survives
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.headers.values("X-THING"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(r.remoteAddr.starts_with("127.0.0.1:"));
  EXPECT_FALSE(r.tls);
}

TEST(Server, FlushStreamsChunksAsTheyAreWritten) {
  std::promise<void> firstSeen;
  // The handler waits on this for at most five seconds, so a client that fails early can't hang
  // the server's shutdown.
  auto firstSeenF = firstSeen.get_future().share();
  TestServer s([&](Request&, ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain");
    w.write("first line\n");
    w.flush();
    // The client must get the first piece while the handler is still running.
    firstSeenF.wait_for(std::chrono::seconds(5));
    w.write("second line\n");
  });
  int fd = dialLoopback(s.port());
  sendAll(fd, "GET /logs HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string raw;
  while (raw.find("first line") == std::string::npos) {
    std::string more = readSome(fd);
    ASSERT_FALSE(more.empty());
    raw += more;
  }
  // The handler is still waiting for firstSeen, so the second line can't have been written yet.
  EXPECT_EQ(raw.find("second line"), std::string::npos);
  firstSeen.set_value();
  // The zero-size chunk marks the end of a chunked answer; the connection itself stays open.
  while (raw.find("0\r\n\r\n") == std::string::npos) {
    std::string more = readSome(fd);
    ASSERT_FALSE(more.empty());
    raw += more;
  }
  ::close(fd);
  auto p = parseResponse(raw);
  EXPECT_TRUE(p.chunked);
  // The length was unknown when flush sent the head, so chunks take the place of Content-Length.
  EXPECT_FALSE(p.headers.has("Content-Length"));
  EXPECT_EQ(p.body, "first line\nsecond line\n");
}

TEST(Server, HeadAndBodylessStatusesSendNoBody) {
  TestServer s([](Request& r, ResponseWriter& w) {
    if (r.path == "/nocontent") {
      w.writeHeader(204);
      return;
    }
    writeText(w, 200, "hello");
  });
  int fd = dialLoopback(s.port());
  // A HEAD answer with a length but no body, then a GET on the same connection must
  // still be framed right.
  sendAll(fd,
          "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\nGET /nocontent HTTP/1.1\r\nHost: t\r\n\r\n"
          "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string raw = testing::readAll(fd);
  ::close(fd);
  // Splits the three answers at their status lines, which works because no body here contains
  // "HTTP/1.1".
  auto first = raw.find("HTTP/1.1", 0), second = raw.find("HTTP/1.1", first + 1),
       third = raw.find("HTTP/1.1", second + 1);
  ASSERT_NE(third, std::string::npos) << raw;
  auto head = parseResponse(raw.substr(0, second), true);
  // HEAD reports the length GET would have, 5 for "hello", though no body follows.
  EXPECT_EQ(head.headers.get("Content-Length"), "5");
  EXPECT_EQ(raw.substr(0, second).find("hello"), std::string::npos);
  auto nc = parseResponse(raw.substr(second, third - second));
  EXPECT_EQ(nc.status, 204);
  EXPECT_FALSE(nc.headers.has("Content-Length"));
  EXPECT_EQ(parseResponse(raw.substr(third)).body, "hello");
}

TEST(Server, WriterKeepsTheFirstStatusAndAnExplicitLength) {
  // On /twice the first writeHeader fixes the status at 201, so neither the 500 nor the later
  // header takes effect.
  TestServer s([](Request& r, ResponseWriter& w) {
    if (r.path == "/twice") {
      w.writeHeader(201);
      w.writeHeader(500);
      w.header().set("X-Late", "ignored");  // headers are fixed once the status is
      w.write("made");
    } else {
      // Three bytes and then five make 8 against a declared 6, so the second write is cut after
      // "def". More bytes would be taken for the next answer on a kept connection.
      w.header().set("Content-Length", "6");
      w.write("abc");
      w.flush();
      w.write("defgh");  // beyond the declared length: cut
    }
  });
  auto twice = get(s.port(), "/twice");
  EXPECT_EQ(twice.status, 201);
  EXPECT_EQ(twice.body, "made");
  EXPECT_FALSE(twice.headers.has("X-Late"));
  auto raw = roundTrip(s.port(), "GET /len HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto len = parseResponse(raw);
  EXPECT_EQ(len.body, "abcdef");
  // Checks the raw bytes: the body follows the blank line directly, without chunk sizes, even
  // though flush was called.
  EXPECT_TRUE(raw.ends_with("\r\n\r\nabcdef")) << raw;
}

// A piece larger than the writer's buffer goes out from where it is: after what was
// buffered, framed as the answer is (chunked, or cut to a declared length).
TEST(Server, LargePiecesKeepOrderAndFraming) {
  const std::string big(100 * 1024, 'x');
  const std::string bigY(70 * 1024, 'y');
  TestServer s([&](Request& r, ResponseWriter& w) {
    // That is 3 + 102400 + 100 = 102503 bytes: "abc", all of big and the first 100 bytes of bigY.
    // The final "end" is dropped.
    if (r.path == "/len") w.header().set("Content-Length", std::to_string(3 + big.size() + 100));
    w.write("abc");
    w.write(big);
    w.write(bigY);  // past the declared length on /len: cut
    w.write("end");
  });
  auto chunked = parseResponse(
      roundTrip(s.port(), "GET /chunked HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(chunked.chunked);
  // The small "abc" is buffered first and must still come out ahead of the large pieces.
  EXPECT_EQ(chunked.body, "abc" + big + bigY + "end");
  auto len = parseResponse(
      roundTrip(s.port(), "GET /len HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_FALSE(len.chunked);
  EXPECT_EQ(len.body, "abc" + big + bigY.substr(0, 100));
  auto head = roundTrip(s.port(), "HEAD /len HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // Looks for an x in the whole answer, head included, so a header value such as text/plain would
  // fail this as well.
  EXPECT_EQ(head.find('x'), std::string::npos);
}

TEST(Server, ContextEndsWhenThePeerHangsUpAndWhenTheHandlerReturns) {
  std::promise<bool> cancelledInTime;
  std::promise<Context> afterReturn;
  TestServer s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/wait") {
      // waitFor gives true if the context ended within the ten seconds and false if the time ran
      // out.
      cancelledInTime.set_value(r.ctx.waitFor(std::chrono::seconds(10)));
      return;
    }
    // This copy of the context outlives the request, so the test can look at it after the handler
    // has returned.
    afterReturn.set_value(r.ctx);
    writeText(w, 200, "done");
  });
  int fd = dialLoopback(s.port());
  sendAll(fd, "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  // Lets the handler reach its wait before the client hangs up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(fd);
  auto f = cancelledInTime.get_future();
  // Five seconds is less than the handler's ten, so a server that misses the hang-up fails here
  // instead of passing late.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());

  EXPECT_EQ(get(s.port(), "/quick").body, "done");
  Context c = afterReturn.get_future().get();
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.err().text, "context canceled");
}

TEST(Server, EnforcesHeaderAndBodyLimits) {
  ServerOptions opts;
  opts.maxBodyBytes = 64;
  opts.maxHeaderBytes = 512;
  std::atomic<int> calls{0};
  TestServer s(
      [&](Request&, ResponseWriter& w) {
        ++calls;
        writeText(w, 200, "ok");
      },
      opts);
  // Each limit is crossed in its own way: 65 declared against 64, a chunk of hex 50 = 80 bytes
  // against 64, and a 600-byte header value against 512. The first row sits exactly at the body
  // limit and passes.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 64\r\n\r\n" +
           std::string(64, 'a'),
       200},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'a'), 413},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" +
           std::string(80, 'a') + "\r\n0\r\n\r\n",
       413},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(600, 'b') + "\r\n\r\n", 431},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto p = parseResponse(roundTrip(s.port(), c.request));
    EXPECT_EQ(p.status, c.status) << c.request.substr(0, 60);
  }
  // Only the row answered 200 reaches the handler; the other four are refused before it.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, ListenErrorsReadLikeNetErrors) {
  TestServer s([](Request&, ResponseWriter& w) { writeText(w, 200, "x"); });
  // The running server holds this port, so a second bind to it has to fail.
  std::string taken = "127.0.0.1:" + std::to_string(s.port());
  struct Case {
    std::string addr, text;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    Server other([](Request&, ResponseWriter&) {});
    auto st = other.listen(c.addr);
    ASSERT_FALSE(st.ok()) << c.addr;
    EXPECT_EQ(st.error().text, c.text);
  }
}

TEST(Server, CapsConcurrentConnections) {
  ServerOptions opts;
  opts.maxConnections = 1;
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer s(
      [&](Request& r, ResponseWriter& w) {
        // Keeps the single connection slot busy until the test releases it.
        if (r.path == "/hold") released.wait();
        writeText(w, 200, r.path);
      },
      opts);
  int first = dialLoopback(s.port());
  sendAll(first, "GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // Lets the first connection take the slot before the second one dials.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int second = dialLoopback(s.port());  // queued by the kernel, not served yet
  sendAll(second, "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // An empty read after 300 ms shows that the second request has had no answer yet.
  EXPECT_EQ(readSome(second, std::chrono::milliseconds(300)), "");
  release.set_value();
  // The first request asked for Connection: close, so its slot comes free after the answer and
  // /next can be served.
  EXPECT_EQ(parseResponse(testing::readAll(first)).body, "/hold");
  EXPECT_EQ(parseResponse(testing::readAll(second)).body, "/next");
  ::close(first);
  ::close(second);
}

// Reads this process's thread count from Linux's /proc. The label "Threads:" is 8 characters long
// and stoi skips the blanks after it. Gives -1 if the line is not found.
int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Server, DeadlinesForHeadBodyAndIdleConnections) {
  ServerOptions opts;
  opts.headTimeout = std::chrono::milliseconds(300);
  opts.bodyTimeout = std::chrono::milliseconds(300);
  opts.idleTimeout = std::chrono::milliseconds(600);
  std::atomic<int> calls{0};
  TestServer s(
      [&](Request&, ResponseWriter& w) {
        ++calls;
        writeText(w, 200, "ok");
      },
      opts);
  // A peer that has sent nothing is closed without a word, while one that stopped in the middle of
  // a head or body is told 408.
  struct Case {
    std::string what, send;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"silent connection", "", 0},
      {"half a head", "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ", 408},
      {"head without its body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
       408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = dialLoopback(s.port());
    auto start = std::chrono::steady_clock::now();
    sendAll(fd, c.send);
    std::string raw = testing::readAll(fd);  // returns at the close
    ::close(fd);
    // Four seconds is far above the 300 and 600 ms deadlines, so a slow machine passes but a
    // missing deadline does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(raw.empty() ? 0 : parseResponse(raw).status, c.status) << raw;
  }
  // A kept-alive connection goes after its idle time, and only then.
  int fd = dialLoopback(s.port());
  // Reads until the blank line and "ok" have arrived, or until a read comes back empty.
  auto answer = [&] {
    std::string raw;
    while (raw.find("\r\n\r\nok") == std::string::npos) {
      std::string more = readSome(fd);
      if (more.empty()) break;
      raw += more;
    }
    return parseResponse(raw).status;
  };
  sendAll(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(answer(), 200);
  // 200 ms is well within the 600 ms idle time, so the connection must survive and serve the next
  // request.
  EXPECT_EQ(readSome(fd, std::chrono::milliseconds(200)), "");  // still open, nothing sent
  sendAll(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(answer(), 200);
  auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::readAll(fd), "");
  // The bound is 400 ms and not 600 because the server may start its idle clock before the client
  // has read the answer and taken idleFrom.
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, std::chrono::milliseconds(400));
  ::close(fd);
  // Just the two kept-alive requests reached the handler; the three timed-out connections did not.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Server, WaitingConnectionsCostNoThreadAndNeverLockOthersOut) {
  ServerOptions opts;
  opts.maxConnections = 16;
  TestServer s([](Request& r, ResponseWriter& w) { writeText(w, 200, r.path); }, opts);
  // One full request first, so that threads started on first use are already in the count below.
  EXPECT_EQ(get(s.port(), "/warm").status, 200);
  const int threadsBefore = threadCount();
  std::vector<int> slow;
  // A hundred unfinished heads against a cap of 16, each waiting for the rest of its header.
  for (int i = 0; i < 100; ++i) {
    int fd = dialLoopback(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: ");
    slow.push_back(fd);
  }
  // Far beyond the cap: the connections that waited longest made room for this one.
  auto p = get(s.port(), "/operator");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "/operator");
  // The slack of 2 allows for small changes; a thread for each waiting connection would exceed it.
  EXPECT_LE(threadCount(), threadsBefore + 2);
  for (int fd : slow) ::close(fd);
}

TEST(Server, OutOfDescriptorsRefusesConnectionsAndKeepsServing) {
  ServerOptions opts;
  // Set far above what this test opens, so that descriptors run out before the connection cap is
  // reached.
  opts.maxConnections = 100000;
  TestServer s([](Request& r, ResponseWriter& w) { writeText(w, 200, r.path); }, opts);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for a few dozen more descriptors in this process, client and server side.
  int highest = 0;
  // Finds the highest descriptor open now, because the limit below applies to descriptor numbers
  // and not to how many are open.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit low = saved;
  // New descriptors must be numbered below this, which leaves 39 above highest plus any gaps. Each
  // connection uses two, one at either end, since client and server share the process.
  low.rlim_cur = static_cast<rlim_t>(highest + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = dialLoopback(s.port());
    if (fd < 0) break;  // this side ran out first
    sendAll(fd, "GET /held HTTP/1.1\r\nHost: t\r\nX-Slow: ");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Closing the client ends lets the server release its own.
  for (int fd : fds) ::close(fd);
  // The limit holds for the whole process, so it is restored before the checks that follow and for
  // later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Shows that a fair number of connections were open, so the limit was truly under pressure.
  EXPECT_GT(fds.size(), 10u);
  // A fresh request must succeed once descriptors are free again, which shows that the accept loop
  // outlived the shortage.
  EXPECT_EQ(get(s.port(), "/after").body, "/after");
}

}  // namespace
}  // namespace bf::http
