/*
 * Checks the client's TLS options against a real TLS server, using certificates made at run time.
 * One CA is the root for both the server's and the client's certificate, and the server echoes the
 * client's common name, so the body shows whether a client certificate was presented. The same
 * client runs through a table of options, in which a failed trust or name check must surface as an
 * error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../http/certs.h"
#include "platform/client/client.h"
#include "platform/http/http.h"

namespace bf::client {
namespace {

using bf::http::testing::Cert;
using bf::http::testing::makeCert;

// A TLS server whose certificate names 127.0.0.1 and localhost; it answers with the
// common name of the client certificate it verified ("" without one).
class TlsServer {
 public:
  TlsServer(const Cert& ca, const Cert& leaf)
      : srv_([](http::Request& r,
                http::ResponseWriter& w) { http::writeText(w, 200, "cn=" + r.peerCommonName); },
             http::ServerOptions{http::TlsConfig{leaf.certPem, leaf.keyPem, ca.certPem}}) {
    // Listening happens before the thread starts, so the port is known when url() is called and
    // early connections wait in the queue. EXPECT is used because ASSERT cannot return from a
    // constructor.
    EXPECT_TRUE(srv_.listen("127.0.0.1:0").ok());
    thread_ = std::thread([this] { (void)srv_.serve(); });
  }
  ~TlsServer() {
    // Has to precede the join, which waits for serve() to return.
    srv_.close();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(srv_.port()) + "/"; }

 private:
  http::Server srv_;
  std::thread thread_;
};

TEST(HttpClientTls, TrustsCaFromMemoryPresentsClientCertAndChecksTheName) {
  Cert ca = makeCert("test-ca", {}, nullptr);
  Cert leaf = makeCert("server", {}, &ca);
  Cert user = makeCert("sim-admin", {"system:masters"}, &ca);
  TlsServer srv(ca, leaf);
  HttpClient c;

  // The options are given by position: CA, client certificate, client key, skip verification,
  // server name. An empty server name leaves the check to the URL's host, 127.0.0.1.
  const struct {
    const char* what;
    TlsOptions tls;
    bool ok;
    const char* body;
  } cases[] = {
      {"system roots only", {}, false, ""},
      {"CA from memory", {ca.certPem, "", "", false, ""}, true, "cn="},
      {"client certificate",
       {ca.certPem, user.certPem, user.keyPem, false, ""},
       true,
       "cn=sim-admin"},
      {"insecure", {"", "", "", true, ""}, true, "cn="},
      {"server name the certificate holds", {ca.certPem, "", "", false, "localhost"}, true, "cn="},
      {"server name it does not hold", {ca.certPem, "", "", false, "api.other.example"}, false, ""},
  };
  for (const auto& k : cases) {
    Request req;
    req.url = srv.url();
    req.tls = k.tls;
    auto r = c.perform(Context::background(), req);
    // The error text is read only on failure, since a successful result holds none.
    ASSERT_EQ(r.ok(), k.ok) << k.what << ": " << (r.ok() ? "" : r.error().text);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text.empty());
      continue;
    }
    EXPECT_EQ(r->status, 200) << k.what;
    EXPECT_EQ(r->body, k.body) << k.what;
    // One client runs all rows, so a connection opened under earlier options must not be carried
    // into a row with different ones; a handshake time is expected on every successful row.
    EXPECT_GT(r->timing.tlsUs, 0) << k.what;
  }
}

}  // namespace
}  // namespace bf::client
