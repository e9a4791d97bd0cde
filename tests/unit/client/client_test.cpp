/*
 * Runs the HTTP client against a loopback server living in the same process and checks both ends:
 * what the call returned and what the server recorded. The handler given to the server scripts the
 * raw answer, so chunking, redirects, protocol switches and stalls can be produced exactly. The
 * server is declared before the client in these tests, so the client and its idle connections are
 * destroyed first. Contexts, body bounds and sinks are the ways a call can end before the answer
 * is complete.
 */
#include "platform/client/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "tiny_server.h"

namespace bf::client {
namespace {

using bf::testing::SeenRequest;
using bf::testing::TinyServer;

TEST(HttpClient, SendsRequestAndCollectsAnswerReusingTheConnection) {
  // The answer echoes method, colon and body, so its length is the two sizes plus one: "POST" and
  // the seven bytes of {"k":1} give 4 + 7 + 1 = 12. A wrong length would leave the client waiting
  // or cut the body short.
  TinyServer srv([](const SeenRequest& r) {
    return "HTTP/1.1 201 Created\r\nX-Thing: Yes\r\nContent-Type: text/plain\r\n"
           "Content-Length: " +
           std::to_string(r.body.size() + r.method.size() + 1) + "\r\n\r\n" + r.method + ":" +
           r.body;
  });
  HttpClient c;
  Request req;
  req.method = "POST";
  req.url = srv.url() + "/things?a=1";
  req.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  req.body = R"({"k":1})";
  auto r = c.perform(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(POST:{"k":1})");
  EXPECT_EQ(r->header("x-thing"), "Yes");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  // The first call has no earlier connection to take over. The second one below goes through the
  // same client, which is what lets it report a reused connection.
  EXPECT_FALSE(r->timing.reused);
  EXPECT_GT(r->timing.totalUs, 0);
  EXPECT_GE(r->timing.firstByteUs, r->timing.connectUs);

  Request del;
  del.method = "DELETE";
  del.url = srv.url() + "/things/1";
  auto r2 = c.perform(Context::background(), del);
  ASSERT_TRUE(r2.ok()) << r2.error().text;
  EXPECT_EQ(r2->body, "DELETE:");
  EXPECT_TRUE(r2->timing.reused);

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/things?a=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  // The lookup returns an empty string for an absent header, so this expects that no Expect header
  // was sent. TinyServer does not answer such a header with an interim 100 response of its own.
  EXPECT_EQ(seen[0].header("expect"), "");
  EXPECT_EQ(seen[1].method, "DELETE");
  // Confirms the reuse from the server's side: both requests arrived on the same accepted
  // connection, whatever the client's timing says.
  EXPECT_EQ(seen[1].connection, seen[0].connection);
}

TEST(HttpClient, KeepAliveOffOpensFreshConnections) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", "{}"); });
  HttpClient c;
  Request req;
  req.url = srv.url() + "/";
  // Both calls share one client, so only this flag can keep the second from using the first one's
  // connection.
  req.keepAlive = false;
  for (int i = 0; i < 2; i++) {
    auto r = c.perform(Context::background(), req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(r->timing.reused);
  }
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST(HttpClient, ContextEndAbortsAStalledAnswer) {
  // The server holds its answer until the client has given up, so only the context
  // can have ended the call.
  for (bool cancel : {false, true}) {
    std::promise<void> clientDone;
    // The future is shared because the handler is stored in a std::function, which needs a
    // copyable callable, and a plain std::future cannot be copied.
    auto released = clientDone.get_future().share();
    TinyServer srv([released](const SeenRequest&) {
      released.wait();
      return TinyServer::answer(200, "OK", "late");
    });
    HttpClient c;
    Request req;
    req.url = srv.url() + "/slow";
    Context ctx = Context::background();
    // Stays without a thread in the time-out round, which is why the join below asks joinable()
    // first.
    std::thread canceller;
    if (cancel) {
      ctx = ctx.withCancel();
      // The thread works on its own copy of the context; cancelling that copy has to end the call
      // made with the original.
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
      });
    } else {
      ctx = ctx.withTimeout(std::chrono::milliseconds(150));
    }
    auto r = c.perform(ctx, req);
    // The handler must be released before the server goes out of scope, because the server's
    // destructor joins the worker that is blocked in wait(). Releasing it only after perform() has
    // returned keeps the late answer out of the result.
    clientDone.set_value();
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // std::thread that is still joinable terminates the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, cancel ? "context canceled" : "context deadline exceeded");
  }
}

TEST(HttpClient, EndedContextSendsNothing) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", ""); });
  HttpClient c;
  Request req;
  req.url = srv.url() + "/";
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = c.perform(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context canceled");
  EXPECT_TRUE(srv.seen().empty());
}

TEST(HttpClient, StreamsPiecesAndStopsWhenTheSinkSaysSo) {
  TinyServer srv([](const SeenRequest&) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n";
    for (const char* piece : {"line one\n", "line two\n", "line three\n"}) {
      char len[32];
      // A chunk is its size in hex, the data, and a line break after each. "line one\n" has 9
      // bytes and is announced as "9"; "line three\n" has 11 and is announced as "b". The
      // zero-sized chunk ends the body.
      snprintf(len, sizeof len, "%zx\r\n", strlen(piece));
      out += std::string(len) + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  });
  HttpClient c;
  Request req;
  req.url = srv.url() + "/log";

  int headStatus = 0;
  std::string aHeader, all;
  int heads = 0;
  auto r = c.stream(
      Context::background(), req,
      [&](int status, const std::vector<std::pair<std::string, std::string>>& h) {
        heads++;
        headStatus = status;
        // The server sends "X-A", but the head callback is expected to deliver the name
        // lower-cased.
        for (const auto& [k, v] : h)
          if (k == "x-a") aHeader = v;
      },
      [&](std::string_view piece) {
        all.append(piece);
        return true;
      });
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(headStatus, 200);
  EXPECT_EQ(aHeader, "b");
  // Only the joined text is compared, so the test does not depend on where the pieces are split.
  EXPECT_EQ(all, "line one\nline two\nline three\n");
  // What went to the sink is not also collected in the response.
  EXPECT_TRUE(r->body.empty());

  // A sink that stops after the first piece ends the call without an error.
  int pieces = 0;
  auto stopped = c.stream(
      Context::background(), req, [](int, const auto&) {},
      [&](std::string_view) {
        pieces++;
        // Returning false is the stop signal. The server sends its three chunks in one buffer, so
        // more data may already be at hand, yet the sink must not be called again.
        return false;
      });
  ASSERT_TRUE(stopped.ok()) << stopped.error().text;
  EXPECT_EQ(pieces, 1);
}

TEST(HttpClient, TransportFailureGivesCurlsText) {
  int port;
  {
    // The server is created only to obtain a port number. Leaving the block closes its listening
    // socket, so the connection attempt below finds nobody there.
    TinyServer gone([](const SeenRequest&) { return std::string(); });
    port = gone.port();
  }
  HttpClient c;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = c.perform(Context::background(), req);
  ASSERT_FALSE(r.ok());
  // The first letter is left out so that "Connect" and "connect" both match.
  EXPECT_NE(r.error().text.find("onnect"), std::string::npos) << r.error().text;
}

TEST(HttpClient, ServerNameRoutesToTheUrlsHostAndKeepsItsHostHeader) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", "ok"); });
  HttpClient c;
  Request req;
  req.url = srv.url() + "/x";
  req.tls.serverName = "api.cluster.internal";
  auto r = c.perform(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(srv.seen().size(), 1u);
  EXPECT_EQ(srv.seen()[0].header("host"), "127.0.0.1:" + std::to_string(srv.port()));
}

TEST(HttpClient, LoopbackBypassesTheEnvironmentsProxy) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", "direct"); });
  // A proxy address that nothing listens on: using it would fail the call.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  HttpClient c;
  Request req;
  req.url = srv.url() + "/";
  auto r = c.perform(Context::background(), req);
  // Unset before the assertions, since a failing ASSERT would return early and leave the variable
  // set for later tests in this process.
  unsetenv("http_proxy");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClient, SendsBasicAuth) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", ""); });
  HttpClient c;
  Request req;
  req.url = srv.url() + "/";
  req.basicUser = "admin";
  req.basicPassword = "s3cret";
  ASSERT_TRUE(c.perform(Context::background(), req).ok());
  // The credential is user and password joined by a colon, in base64.
  EXPECT_EQ(srv.seen()[0].header("authorization"), "Basic YWRtaW46czNjcmV0");
}


// A bound on the body ends the read with its own error, however the length is told:
// promised up front, chunked, or only by the connection closing.
TEST(HttpClient, MaxBodyBytesEndsTheReadWithAClearError) {
  const std::string big(64 * 1024, 'x');
  auto chunked = [](const std::string& body) {
    char len[32];
    // The size goes out in hex: 64 * 1024 = 65536 bytes are announced as "10000".
    snprintf(len, sizeof len, "%zx\r\n", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(len) + body +
           "\r\n0\r\n\r\n";
  };
  // A limit equal to the body's size still fits, and 0 means no limit. In the row without a length
  // TinyServer keeps its side open after sending, so it is the limit that has to stop the read,
  // not the end of the data.
  struct Case {
    const char* name;
    std::string answer;
    size_t limit;
    bool fits;
  } cases[] = {
      {"promised length over", TinyServer::answer(200, "OK", big), 1000, false},
      {"chunked over", chunked(big), 1000, false},
      {"until close, over", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + big, 1000, false},
      {"exactly the bound", TinyServer::answer(200, "OK", big), big.size(), true},
      {"chunked exactly", chunked(big), big.size(), true},
      {"no bound", chunked(big), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyServer srv([&](const SeenRequest&) { return c.answer; });
    HttpClient client;
    Request req;
    req.url = srv.url() + "/";
    req.maxBodyBytes = c.limit;
    auto r = client.perform(Context::background(), req);
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->body.size(), big.size());
      // The checks below concern the error, so rows that fit stop here.
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "response body exceeds 1000 bytes");
    EXPECT_EQ(r.error().code, kBodyTooLarge);

    // A sink sees at most the bound before the same error.
    size_t given = 0;
    auto s = client.stream(
        Context::background(), req, [](int, const auto&) {},
        [&](std::string_view piece) {
          given += piece.size();
          return true;
        });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, kBodyTooLarge);
    // No minimum is asked for, so an answer may also be refused before the sink has received
    // anything.
    EXPECT_LE(given, c.limit);
  }
}

TEST(HttpClient, UnfollowedRedirectNamesItsAbsoluteTarget) {
  TinyServer srv([](const SeenRequest& q) {
    // Against /dir/rel, the ".." removes "dir", so the relative target resolves to /next?a=1 on
    // the same host and port. The other target is already absolute and has to come back unchanged,
    // including its scheme and the capital in its host.
    std::string loc = q.target == "/dir/rel" ? "../next?a=1" : "ftp://Other.example:2121/x";
    return "HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\n\r\n";
  });
  HttpClient c;
  Request req;
  req.url = srv.url() + "/dir/rel";
  auto r = c.perform(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->redirectUrl, srv.url() + "/next?a=1");
  req.url = srv.url() + "/abs";
  r = c.perform(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->redirectUrl, "ftp://Other.example:2121/x");
  // One request per call shows that neither redirect was followed.
  EXPECT_EQ(srv.seen().size(), 2u);
}

// A switch of protocols nobody asked for is the whole answer: the connection it leaves
// open is not read until the time-out.
TEST(HttpClient, UnaskedSwitchOfProtocolsEndsAtItsHead) {
  TinyServer srv([](const SeenRequest&) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\nraw bytes");
  });
  HttpClient c;
  Request req;
  req.url = srv.url() + "/";
  req.timeout = std::chrono::seconds(5);  // reading on would end in this error
  auto r = c.perform(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 101);
  // The bytes after the blank line were sent together with the head, but they belong to the new
  // protocol and must not turn up as a body.
  EXPECT_EQ(r->body, "");
}

TEST(Origin, SchemeHostAndPort) {
  // Scheme and host are lower-cased, a missing port becomes 80 for http and 443 for https, user
  // and password are dropped, and an IPv6 host keeps its brackets.
  struct Case {
    std::string url;
    Origin want;
  } cases[] = {
      {"http://127.0.0.1:8080/a?b", {"http", "127.0.0.1", 8080}},
      {"HTTP://LocalHost/", {"http", "localhost", 80}},
      {"https://127.0.0.1/x", {"https", "127.0.0.1", 443}},
      {"http://[::1]:9/", {"http", "[::1]", 9}},
      {"http://user:pw@127.0.0.1:81/", {"http", "127.0.0.1", 81}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = originOf(c.url);
    ASSERT_TRUE(o.ok()) << o.error().text;
    EXPECT_EQ(*o, c.want);
  }
  EXPECT_FALSE(originOf("not a url").ok());
}

}  // namespace
}  // namespace bf::client
