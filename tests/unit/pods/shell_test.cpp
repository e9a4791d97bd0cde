/*
 * Exercises the parts that carry a browser terminal to a pod: message parsing, the origin check,
 * the hand-over of sizes, input and output between threads, the exec request with its final
 * status, and the cutting of output into valid text frames. The queue and both pipes can block one
 * side until the other acts, and closing them is what releases a waiting thread. The tests
 * therefore block one side in a second thread, close, and then check what that side returned.
 * Short sleeps only give the other thread time to block.
 */
#include "pods/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace bf::pods {
namespace {

using namespace std::chrono_literals;
using Kind = ShellMessage::Kind;

// A message is a digit, a colon and a payload. After "0:" the rest is raw input, even if it looks
// like a resize message; after "1:" it must be one complete JSON object or null.
TEST(ShellMessage, ClassifiesBrowserMessages) {
  struct Case {
    std::string data;
    Kind kind;
    std::string input;
    // Zero by default, so the rows for input and ignored messages can leave the sizes out.
    uint16_t cols = 0, rows = 0;
  };
  // The binary case gives its length explicitly because the zero byte would otherwise end the
  // literal. Size keys match in any letter case, and a missing key gives 0. One bad field discards
  // the whole message, so a width of 65536 is ignored with its valid height and does not wrap to
  // 0.
  const Case cases[] = {
      {"0:ls\r", Kind::Input, "ls\r"},
      {"0:", Kind::Input, ""},  // the prefix alone: an empty write
      {std::string("0:\0\xff", 4), Kind::Input, std::string("\0\xff", 2)},
      {"0:1:{\"cols\":1}", Kind::Input, "1:{\"cols\":1}"},
      {R"(1:{"cols":120,"rows":40})", Kind::Resize, "", 120, 40},
      {R"(1:{"Cols":80,"ROWS":24,"other":[1]})", Kind::Resize, "", 80, 24},
      {R"(1:{"rows":7})", Kind::Resize, "", 0, 7},
      {"1:null", Kind::Resize, "", 0, 0},
      {R"(1:{"cols":65535,"rows":0})", Kind::Resize, "", 65535, 0},
      // ignored
      {"", Kind::Ignore, ""},
      {"0", Kind::Ignore, ""},
      {"1", Kind::Ignore, ""},
      {"0x", Kind::Ignore, ""},
      {"00:ls", Kind::Ignore, ""},
      {"9:ls", Kind::Ignore, ""},
      {"2:{}", Kind::Ignore, ""},
      {"1:", Kind::Ignore, ""},
      {R"(1:{"cols":120,"rows":)", Kind::Ignore, ""},
      {R"(1:{"cols":120} x)", Kind::Ignore, ""},
      {R"(1:[120,40])", Kind::Ignore, ""},
      {R"(1:{"cols":-1,"rows":40})", Kind::Ignore, ""},
      {R"(1:{"cols":65536,"rows":40})", Kind::Ignore, ""},
      {R"(1:{"cols":12.5,"rows":40})", Kind::Ignore, ""},
      {R"(1:{"cols":"120","rows":40})", Kind::Ignore, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ShellMessage m = parseShellMessage(c.data);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == Kind::Input) {
      EXPECT_EQ(std::string(m.input), c.input);
    }
    if (c.kind == Kind::Resize) {
      EXPECT_EQ(m.size.width, c.cols);
      EXPECT_EQ(m.size.height, c.rows);
    }
  }
}

TEST(ShellOrigin, SameHostOrNoOrigin) {
  struct Case {
    // Tells a missing header, which is allowed, from one that is present but empty, which is
    // refused.
    bool hasOrigin;
    std::string origin, host;
    bool allowed;
  };
  const Case cases[] = {
      {false, "", "127.0.0.1:8088", true},
      {true, "http://127.0.0.1:8088", "127.0.0.1:8088", true},
      {true, "https://LOCALHOST:8088/", "localhost:8088", true},
      {true, "http://user@127.0.0.1:8088", "127.0.0.1:8088", true},
      {true, "http://evil.example", "127.0.0.1:8088", false},
      {true, "http://127.0.0.1:9999", "127.0.0.1:8088", false},
      {true, "http://127.0.0.1", "127.0.0.1:8088", false},
      {true, "null", "127.0.0.1:8088", false},
      {true, "", "127.0.0.1:8088", false},
      {true, "127.0.0.1:8088", "127.0.0.1:8088", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " vs " + c.host);
    EXPECT_EQ(originAllowed(c.hasOrigin, c.origin, c.host), c.allowed);
  }
}

// offer never waits: with four sizes queued it returns false and the new size is lost, while the
// older ones stay.
TEST(WsSizeQueue, HoldsFourAndDropsWhenFull) {
  WsSizeQueue q;
  for (uint16_t i = 1; i <= 5; i++) {
    EXPECT_EQ(q.offer({i, i}), i <= 4) << i;
  }
  EXPECT_EQ(q.next()->width, 1);  // room again: the next offer is kept
  EXPECT_TRUE(q.offer({6, 6}));
  // Size 1 was taken and 6 filled its place, so 5 is the one missing from the sequence.
  for (uint16_t want : {2, 3, 4, 6}) EXPECT_EQ(q.next()->width, want);
}

TEST(WsSizeQueue, CloseEndsWaitingConsumerAfterQueuedSizes) {
  WsSizeQueue q;
  EXPECT_TRUE(q.offer({80, 24}));
  auto waiter = std::async(std::launch::async, [&] {
    std::vector<kube::TerminalSize> got;
    while (auto s = q.next()) got.push_back(*s);
    return got;
  });
  // Lets the consumer take the first size and block on the second call. If it is slower than that
  // the result is the same, since sizes queued before the close are still delivered.
  std::this_thread::sleep_for(20ms);
  q.close();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].width, 80);
  // After the close nothing more is accepted, and next returns empty at once instead of waiting.
  EXPECT_FALSE(q.offer({1, 1}));
  EXPECT_FALSE(q.next().has_value());
}

TEST(InputPipe, WriteReturnsOnceTheReaderTookEveryByte) {
  InputPipe p;
  // Atomic because this thread reads it while the writer may be setting it.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(p.write("hello"));
    written = true;
  });
  // Smaller than the five bytes written, so it takes two reads. The second returns the two bytes
  // left and does not wait to fill the buffer.
  char buf[3];
  ASSERT_EQ(p.read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written);  // two bytes still wait
  ASSERT_EQ(p.read(buf, 3), 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(p.write(""));  // an empty write hands nothing over and does not wait
}

TEST(InputPipe, CloseReleasesBothSides) {
  InputPipe p;
  // With no reader the write has to block. The close makes it return false, which tells the caller
  // that the byte was not taken.
  auto blockedWrite = std::async(std::launch::async, [&] { return p.write("x"); });
  std::this_thread::sleep_for(20ms);
  p.close();
  ASSERT_EQ(blockedWrite.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blockedWrite.get());
  char c;
  // Zero means end of input. The byte of the abandoned write must not turn up here.
  EXPECT_EQ(p.read(&c, 1), 0u);
  EXPECT_FALSE(p.write("y"));
}

TEST(OutputPipe, ReadsInChunksUntilWriteSideCloses) {
  // The capacity of 16 is far below the 100 bytes sent, so the writer has to wait for the reader
  // several times.
  OutputPipe p(16);
  std::string sent(100, 'a');
  // The running alphabet makes lost, repeated or swapped pieces visible, which equal letters would
  // hide.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    p.write(sent);
    p.closeWrite();
  });
  std::string got;
  char buf[7];
  // A read of zero bytes ends the loop, and it may come only after everything written before
  // closeWrite has been handed out.
  while (size_t n = p.read(buf, sizeof buf)) {
    EXPECT_LE(n, sizeof buf);
    got.append(buf, n);
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(OutputPipe, WritesAreDroppedOnceTheReaderIsGone) {
  OutputPipe p(4);
  auto blocked = std::async(std::launch::async, [&] { p.write("more than four bytes"); });
  std::this_thread::sleep_for(20ms);
  EXPECT_NE(blocked.wait_for(0s), std::future_status::ready);  // full: the writer waits
  // Wakes the blocked writer and discards what it still had to deliver. write reports nothing, so
  // its return is the only sign.
  p.closeRead();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  p.write("dropped at once");  // must not block
  char c;
  EXPECT_EQ(p.read(&c, 1), 0u);
}

// Records what the exit path sends.
class FakeWs : public http::WebSocket {
 public:
  // Always fails; the exit path needs only the sending side.
  Result<http::WsMessage> receive() override { return Error("closed"); }
  Status send(http::WsMessage m) override {
    sent.push_back(std::move(m));
    return {};
  }
  Status close(uint16_t code, std::string_view reason) override {
    closeCode = code;
    closeReason = std::string(reason);
    return {};
  }
  std::string subprotocol() const override { return ""; }
  std::vector<http::WsMessage> sent;
  // Zero until close is called, so the check for 1000 also shows that the socket was closed.
  int closeCode = 0;
  std::string closeReason;
};

// The page gets the reason twice, once in a text frame behind the "__exit__: " marker and once in
// the close frame. 1000 is the WebSocket code for a normal closure.
TEST(WriteWsExit, MarkerThenCloseWithTheSameReason) {
  FakeWs ws;
  writeWsExit(ws, "session ended");
  ASSERT_EQ(ws.sent.size(), 1u);
  EXPECT_FALSE(ws.sent[0].binary);
  EXPECT_EQ(ws.sent[0].data, "__exit__: session ended");
  EXPECT_EQ(ws.closeCode, 1000);
  EXPECT_EQ(ws.closeReason, "session ended");
}

TEST(ShellExecRequest, StartsBashOrShWithATerminal) {
  auto req = shellExecRequest("ns", "web", "");
  // The shell tries bash and starts sh if bash is missing or ends with a non-zero status.
  EXPECT_EQ(req.command, (std::vector<std::string>{"/bin/sh", "-c", "bash || sh"}));
  EXPECT_TRUE(req.stdin && req.stdout && req.stderr && req.tty);
  // https becomes wss, and the trailing slash of the prefix is not doubled. Each word of the
  // command becomes its own "command" parameter, in order, because the server rebuilds the
  // argument list from them. A space is encoded as "+" and "|" as %7C.
  auto url = kube::execUrl("https://10.0.0.1:6443/prefix/", shellExecRequest("ns", "web", "app"));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url,
            "wss://10.0.0.1:6443/prefix/api/v1/namespaces/ns/pods/web/exec?command=%2Fbin%2Fsh&"
            "command=-c&command=bash+%7C%7C+sh&container=app&stdin=true&stdout=true&stderr=true&"
            "tty=true");
  // An unsupported scheme and an address without a host are both refused.
  EXPECT_FALSE(kube::execUrl("ftp://x", req).ok());
  EXPECT_FALSE(kube::execUrl("https://", req).ok());
}

TEST(DecodeExecStatus, SuccessFailureAndGarbage) {
  EXPECT_TRUE(kube::decodeExecStatus(R"({"metadata":{},"status":"Success"})").ok());
  auto nonZero = kube::decodeExecStatus(
      R"({"metadata":{},"status":"Failure","message":"command terminated with non-zero exit code: error executing command [sh -c exit 3]: exit status 3","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"3"}]}})");
  ASSERT_FALSE(nonZero.ok());
  EXPECT_EQ(nonZero.error().text,
            "command terminated with non-zero exit code: error executing command [sh -c exit 3]: "
            "exit status 3");
  // The exit code comes from the ExitCode cause, where it is the string "3" and not a number.
  EXPECT_EQ(nonZero.error().code, 3);
  auto internal = kube::decodeExecStatus(
      R"({"status":"Failure","message":"Internal error occurred: boom","reason":"InternalError","code":500})");
  ASSERT_FALSE(internal.ok());
  EXPECT_EQ(internal.error().text, "Internal error occurred: boom");
  // Unreadable status data must count as a failure; otherwise a broken stream would look like a
  // successful command.
  auto garbage = kube::decodeExecStatus("not json");
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().text.find("error stream protocol error"), std::string::npos);
}

}  // namespace
}  // namespace bf::pods

TEST(Utf8Frames, KeepsTextFramesValid) {
  using bf::pods::kShellChunk;
  using bf::pods::utf8Frames;
  // Holds the unfinished bytes between calls, so the same string must be passed for each read of
  // one stream.
  std::string carry;
  // "é" (C3 A9) split across two reads waits for its second byte.
  auto f = utf8Frames(carry, "ab\xC3");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], "ab");
  EXPECT_EQ(carry, "\xC3");
  f = utf8Frames(carry, "\xA9z");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], "\xC3\xA9z");
  EXPECT_TRUE(carry.empty());
  // Bytes that can never form a character become U+FFFD; a cut sequence at the very
  // end is flushed the same way.
  f = utf8Frames(carry, "x\xFF\xC0y\xE2\x82", true);
  ASSERT_EQ(f.size(), 1u);
  // Each bad byte gets its own replacement character (EF BF BD): FF and C0 give two, and the cut
  // sequence E2 82 gives two more, since the last argument says that no further bytes will come.
  EXPECT_EQ(f[0], "x\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(carry.empty());
  // A full chunk of three-byte characters never splits one across frames.
  std::string big;
  while (big.size() < kShellChunk + 10) big += "\xE2\x82\xAC";  // €
  // The text is longer than one chunk, so at least two frames are needed. If each length is a
  // multiple of three, no character was split, and the sum shows that nothing was lost or held
  // back.
  f = utf8Frames(carry, big);
  size_t total = 0;
  for (const auto& fr : f) {
    EXPECT_LE(fr.size(), kShellChunk);
    EXPECT_EQ(fr.size() % 3, 0u);
    total += fr.size();
  }
  EXPECT_EQ(total, big.size());
  // A final flush with nothing waiting gives no frame at all, not an empty one.
  EXPECT_TRUE(utf8Frames(carry, "", true).empty());
}
