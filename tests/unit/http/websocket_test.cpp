/*
 * Tests the WebSocket server and client against each other over loopback, plain and with TLS. Most
 * tests start a TestServer whose handler upgrades the connection, dial it with dialWebSocket, and
 * check what each side receives. The end of a session arrives as an error from receive, whose text
 * and code carry the close reason. Results from handler threads come back through promises,
 * declared before the server so that they outlive its threads. One test uses a bare listening
 * socket and another plain OpenSSL calls, where the project's own client or server would not show
 * the behaviour.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>
#include <map>
#include <thread>

#include "certs.h"
#include "platform/http/http.h"
#include "platform/http/ws_client.h"
#include "support.h"

namespace bf::http {
namespace {

using testing::Cert;
using testing::makeCert;
using testing::TestServer;

std::string wsUrl(const TestServer& s, const std::string& path = "/ws") {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + path;
}

std::shared_ptr<WebSocket> dial(const std::string& url,
                                const std::vector<std::string>& protocols = {},
                                const WsTlsOptions& tls = {}) {
  // The ten-second deadline keeps a broken handshake from hanging the run. A failure is recorded
  // here and gives a null pointer, so callers must check it before use.
  auto ws = dialWebSocket(Context::background().withTimeout(std::chrono::seconds(10)), url, {},
                          protocols, tls);
  if (!ws) ADD_FAILURE() << ws.error().text;
  return ws ? *ws : nullptr;
}

// Echoes every message back until the peer goes.
void echo(Request& r, ResponseWriter& w) {
  // The subprotocol comes from the query, so a test picks the server's choice through the URL;
  // without the parameter the upgrade gets what query returns for a missing key.
  auto ws = w.upgradeWebSocket(r.query("proto"));
  if (!ws) return;
  for (;;) {
    auto m = (*ws)->receive();
    if (!m) return;
    // A message goes back with the same binary flag it came with, because the received object
    // itself is sent.
    if (!(*ws)->send(*m)) return;
  }
}

TEST(WebSocket, EchoWithConcurrentSendersAndAReceiver) {
  TestServer s(echo);
  // The client offers two protocols and the server names the second, so the result shows the
  // server's choice and not simply the first offer.
  auto ws = dial(wsUrl(s, "/ws?proto=chat"), {"other", "chat"});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->subprotocol(), "chat");

  const int kPerSender = 100;
  // Messages larger than a frame buffer travel fragmented and come back whole.
  auto payload = [](char tag, int i) {
    // The text can be rebuilt from sender and index: payload('a', 3) is "a3:aaa", and every tenth
    // index, 0 included, carries 10000 letters to force fragmentation.
    return std::string(1, tag) + std::to_string(i) + ":" +
           std::string(i % 10 == 0 ? 10000 : i, tag);
  };
  auto sender = [&](char tag) {
    for (int i = 0; i < kPerSender; ++i) {
      // Sender b uses binary frames and sender a text, so a mix-up of fragments from the two
      // threads would show in the flag as well as in the data.
      ASSERT_TRUE(ws->send(WsMessage{tag == 'b', payload(tag, i)}).ok());
    }
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  std::map<char, int> next;
  // This thread receives while both senders are still writing. Reading only after the joins could
  // stall everyone, as the echo server stops reading once its own sends block.
  for (int n = 0; n < 2 * kPerSender; ++n) {
    auto m = ws->receive();
    ASSERT_TRUE(m.ok()) << m.error().text;
    char tag = m->data[0];
    EXPECT_EQ(m->binary, tag == 'b');
    // The two streams may interleave in any way, so each tag has its own counter, which the map
    // starts at 0.
    EXPECT_EQ(m->data, payload(tag, next[tag]++));  // each sender's order is kept
  }
  a.join();
  b.join();
  EXPECT_TRUE(ws->close(1000, "").ok());
}

// The server queues two messages and closes at once; the client must still get both in order
// before it sees the close.
TEST(WebSocket, CloseCarriesCodeAndReasonAfterQueuedMessages) {
  TestServer s([](Request& r, ResponseWriter& w) {
    auto ws = w.upgradeWebSocket();
    if (!ws) return;
    if (r.path == "/server-closes") {
      (*ws)->send(WsMessage{false, "last words"});
      (*ws)->send(WsMessage{false, "__exit__: session ended"});
      (*ws)->close(1000, "session ended");
    } else if (r.path == "/long-reason") {
      // A control frame holds at most 125 bytes and the code takes 2, which leaves 123 for the
      // reason; 124 is the first length that cannot fit.
      EXPECT_FALSE((*ws)->close(1000, std::string(124, 'r')).ok());
    }
  });

  auto ws = dial(wsUrl(s, "/server-closes"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->receive()->data, "last words");
  EXPECT_EQ(ws->receive()->data, "__exit__: session ended");
  // The close frame is not a message, so the third receive fails and carries the peer's code and
  // reason in its error.
  auto end = ws->receive();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text, "websocket: close 1000 (normal): session ended");
  EXPECT_EQ(end.error().code, 1000);
  EXPECT_FALSE(ws->send(WsMessage{false, "too late"}).ok());

  // A reason that cannot fit a control frame: nothing is sent, the connection ends.
  auto lr = dial(wsUrl(s, "/long-reason"));
  ASSERT_TRUE(lr);
  auto r = lr->receive();
  ASSERT_FALSE(r.ok());
  // 1006 is the code reserved for a connection that ended without a close frame; it is reported
  // locally and never travels on the wire.
  EXPECT_EQ(r.error().code, 1006);
}

TEST(WebSocket, ClientCloseReachesTheServer) {
  std::promise<Error> seen;
  TestServer s([&](Request&, ResponseWriter& w) {
    auto ws = w.upgradeWebSocket();
    if (!ws) return;
    auto m = (*ws)->receive();
    // Both outcomes fulfil the promise, so the test thread gets an answer to compare even if a
    // message arrives in place of the close.
    seen.set_value(m ? Error("message") : m.error());
  });
  auto ws = dial(wsUrl(s));
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->close(4000, "done").ok());
  auto e = seen.get_future().get();
  // 4000 is in the range for private use and has no standard name, so the text lacks the bracketed
  // word that 1000 gets.
  EXPECT_EQ(e.text, "websocket: close 4000: done");
  EXPECT_EQ(e.code, 4000);
}

TEST(WebSocket, RefusalsCarryStatusAndBody) {
  std::promise<std::string> upgradeErr;
  TestServer s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/forbidden") {
      // Returns before the promise is touched. A promise takes only one value, and the second
      // request in this test needs it.
      writeText(w, 403, "{\"message\":\"pods \\\"web\\\" is forbidden\"}", "application/json");
      return;
    }
    auto ws = w.upgradeWebSocket();
    upgradeErr.set_value(ws ? "upgraded" : ws.error().text);
  });
  auto refused = dialWebSocket(Context::background(), wsUrl(s, "/forbidden"), {}, {}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 403);
  EXPECT_NE(refused.error().text.find("403"), std::string::npos) << refused.error().text;
  // The error quotes the body as raw JSON, so the backslashes before the inner quotes are still
  // there.
  EXPECT_NE(refused.error().text.find("pods \\\"web\\\" is forbidden"), std::string::npos)
      << refused.error().text;

  // A plain request to a WebSocket endpoint is answered 400 by the upgrade itself.
  auto p = testing::get(s.port(), "/ws");
  EXPECT_EQ(p.status, 400);
  EXPECT_NE(upgradeErr.get_future().get().find("not using the websocket protocol"),
            std::string::npos);
}

TEST(WebSocket, DialHonoursTheContext) {
  // A listener that accepts but never answers the handshake.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without any accept call, so the dial
  // connects and then waits for a handshake reply that never comes.
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The port was left at 0 for the bind, so the chosen one has to be read back before the URL can
  // be built.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Short enough to keep the test quick; the error must name the deadline and not a socket
  // failure.
  auto ctx = Context::background().withTimeout(std::chrono::milliseconds(200));
  auto r =
      dialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", {}, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context deadline exceeded");
  ::close(lfd);
}

// One HTTPS request with OpenSSL directly, optionally with a client certificate.
struct TlsResult {
  // True only if response data arrived, so a completed SSL_connect alone does not set it.
  bool handshakeOk = false;
  std::string response;
};

// Trusts only the given CA and checks the server for 127.0.0.1. A null client means that no
// certificate is offered.
TlsResult httpsGet(uint16_t port, const std::string& caPem, const Cert* client) {
  TlsResult out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* b = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  // The store holds its own reference after the add, so this one can be released.
  X509_free(ca);
  BIO_free(b);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (client) {
    SSL_CTX_use_certificate(ctx, client->cert.get());
    SSL_CTX_use_PrivateKey(ctx, client->key.get());
  }
  int fd = testing::dialLoopback(port);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  // SSL_set_fd does not hand over ownership of the descriptor, which is why it is closed
  // separately after SSL_free.
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET /who HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
        out.response.append(buf, static_cast<size_t>(n));
      // TLS 1.3 reports a rejected client certificate only on the first read.
      out.handshakeOk = !out.response.empty();
    }
  }
  // OpenSSL keeps its error queue per thread. Errors left by an expected refusal could mislead a
  // later call on this thread.
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST(Tls, ServesWithAndWithoutAClientCertificate) {
  Cert ca = makeCert("test-ca", {}, nullptr);
  Cert server = makeCert("127.0.0.1", {}, &ca);
  Cert alice = makeCert("alice", {"system:masters", "dev"}, &ca);
  Cert otherCa = makeCert("other-ca", {}, nullptr);
  // Carries the same group as alice, so a refusal can only come from the different issuer.
  Cert mallory = makeCert("mallory", {"system:masters"}, &otherCa);

  ServerOptions opts;
  // The CA given here is what client certificates are checked against. A client without one is
  // still served, as the anonymous request below shows.
  opts.tls = TlsConfig{server.certPem, server.keyPem, ca.certPem};
  TestServer s(
      [](Request& r, ResponseWriter& w) {
        if (r.isWebSocketUpgrade()) {
          auto ws = w.upgradeWebSocket();
          if (ws) (*ws)->send(WsMessage{false, "cn=" + r.peerCommonName});
          // Waits for the client to close, so the handler does not return and end the session
          // right after its send.
          if (ws) (void)(*ws)->receive();
          return;
        }
        std::string orgs;
        for (auto& o : r.peerOrganizations) orgs += "[" + o + "]";
        writeText(w, 200,
                  std::string(r.tls ? "tls" : "plain") + " cn=" + r.peerCommonName + " o=" + orgs);
      },
      opts);

  auto anon = httpsGet(s.port(), ca.certPem, nullptr);
  ASSERT_TRUE(anon.handshakeOk);
  // Without a client certificate the common name and the organizations are empty, while the
  // request still counts as TLS.
  EXPECT_EQ(testing::parseResponse(anon.response).body, "tls cn= o=");

  auto withCert = httpsGet(s.port(), ca.certPem, &alice);
  ASSERT_TRUE(withCert.handshakeOk);
  EXPECT_EQ(testing::parseResponse(withCert.response).body, "tls cn=alice o=[system:masters][dev]");

  // A certificate from a CA the server does not trust is refused, not ignored.
  EXPECT_FALSE(httpsGet(s.port(), ca.certPem, &mallory).handshakeOk);

  // The WebSocket client over TLS: verified against the CA, with a client certificate.
  std::string url = "wss://127.0.0.1:" + std::to_string(s.port()) + "/ws";
  auto ws = dial(url, {}, WsTlsOptions{ca.certPem, alice.certPem, alice.keyPem, "", false});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->receive()->data, "cn=alice");
  ws->close(1000, "");

  // Each row changes what the client trusts or which name it expects. The wrong CA fails with
  // verification on and passes with it off. An expected name of "api.example" fails although the
  // CA is right, while "localhost" passes.
  struct Case {
    std::string what;
    WsTlsOptions tls;
    bool ok;
  } cases[] = {
      {"untrusted server", WsTlsOptions{otherCa.certPem, "", "", "", false}, false},
      {"name mismatch", WsTlsOptions{ca.certPem, "", "", "api.example", false}, false},
      {"verification off", WsTlsOptions{otherCa.certPem, "", "", "", true}, true},
      {"https scheme", WsTlsOptions{ca.certPem, "", "", "localhost", false}, true},
  };
  for (const auto& c : cases) {
    // The label chooses the URL, so renaming that row would silently send it to the wss address.
    std::string u =
        c.what == "https scheme" ? "https://127.0.0.1:" + std::to_string(s.port()) + "/ws" : url;
    auto r = dialWebSocket(Context::background().withTimeout(std::chrono::seconds(10)), u, {}, {},
                           c.tls);
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r ? "" : r.error().text);
    if (r) {
      // None of these rows offers a client certificate, so the server sees an empty name.
      EXPECT_EQ((*r)->receive()->data, "cn=");
      (*r)->close(1000, "");
    }
  }
}

TEST(WebSocket, MessagesOverTheLimitEndTheSession) {
  ServerOptions opts;
  // The limit is set on the server only. 4096 bytes come back whole, and 4097 make the server end
  // the session with 1009, the code for a message that is too big.
  opts.maxWsMessageBytes = 4096;
  TestServer s(echo, opts);
  auto ws = dial(wsUrl(s));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send(WsMessage{false, std::string(4096, 'a')}).ok());
  EXPECT_EQ(ws->receive()->data.size(), 4096u);  // at the limit still passes
  (void)ws->send(WsMessage{false, std::string(4097, 'b')});
  auto r = ws->receive();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("1009"), std::string::npos) << r.error().text;
}

TEST(WebSocket, CloseIsNotStuckBehindAWriteThePeerNeverTakes) {
  std::promise<void> release;
  // The handler only waits on this. Its 30-second bound lets the server shut down even if an
  // assertion ends the test before the release.
  auto released = release.get_future().share();
  // The server takes the connection and never reads: the client's sends fill every
  // buffer on the way and the last one blocks.
  TestServer s([&](Request&, ResponseWriter& w) {
    auto ws = w.upgradeWebSocket();
    if (ws) released.wait_for(std::chrono::seconds(30));
  });
  auto ws = dial(wsUrl(s));
  ASSERT_TRUE(ws);
  std::promise<void> senderDone;
  std::thread sender([&] {
    std::string chunk(1 << 20, 'x');
    // 256 chunks of 1 MiB are far more than the socket buffers hold, so the loop cannot finish
    // while the server does not read.
    for (int i = 0; i < 256; ++i) {
      // The close from the main thread has to make the blocked send fail; that ends the loop and
      // fulfils senderDone.
      if (!ws->send(WsMessage{true, chunk}).ok()) break;
    }
    senderDone.set_value();
  });
  // Gives the sender time to fill the buffers and block, which is the state the close has to cope
  // with.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  (void)ws->close(1000, "bye");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(senderDone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  sender.join();
  // Comes after the timing checks, so the server cannot relieve the blocked send early, and before
  // the TestServer destructor waits for its threads.
  release.set_value();
}

}  // namespace
}  // namespace bf::http
