// The SRE proxy on the real binary against a stand-in control plane: what each route
// sends upstream, what comes back, the refusals that send nothing, and the unconfigured,
// unreachable and slow control planes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "stand-ins/control_plane.h"
#include "support/harness.h"

using namespace bft;

namespace {

// A dashboard configured with a control plane address, admin token and tenant is driven through
// its /api/sre routes, and both sides of the proxy are checked. A test usually scripts an answer
// for an upstream path, sends a browser-like request, then compares the reply with what the
// control plane recorded. The fixture's tests share one simulated cluster, one control plane and
// one dashboard, so the recordings must be cleared between tests. Tests that need other settings
// start dashboards of their own, because the settings are handed over at start-up.
const char* kToken = "s3cret-admin-token";

// The values go in untouched, so tests can pass blank or padded ones and see how the dashboard
// treats them.
App::Options proxyEnv(const std::string& url, const std::string& token,
                      const std::string& tenant) {
  App::Options o;
  o.env = {{"CONTROLPLANE_URL", url}, {"CONTROLPLANE_ADMIN_TOKEN", token},
           {"SRE_TENANT_ID", tenant}};
  return o;
}

// Starting the processes once per suite keeps the tests quick, at the price of shared state. A
// test that looks at seen() relies on SetUp, and a loop over cases that counts requests has to
// clear again by itself.
class SreProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the dashboard is given the kubeconfig of the cluster and the URL of the
    // control plane, so both must exist first.
    sim_ = new Sim("basic.yaml");
    cp_ = new ControlPlane();
    // Trailing slashes on the address and spaces around the tenant are dropped.
    app_ = new App(sim_->kubeconfig(), proxyEnv(cp_->url() + "//", kToken, "  acme \t"));
  }
  static void TearDownTestSuite() {
    // The dashboard goes first, while the two servers it talks to are still there.
    delete app_;
    delete cp_;
    delete sim_;
  }
  void SetUp() override { cp_->clear(); }
  // Inline statics need no definition outside the class. They are pointers so that set-up and
  // tear-down decide when the objects live, not static initialisation.
  static inline Sim* sim_ = nullptr;
  static inline ControlPlane* cp_ = nullptr;
  static inline App* app_ = nullptr;
};

TEST_F(SreProxyTest, ConfigIsAnsweredLocally) {
  auto r = app_->get("/api/sre/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The padded settings from the fixture come back trimmed: no slashes after the address and a
  // bare "acme".
  EXPECT_EQ(r.body, "{\"baseURL\":\"" + cp_->url() +
                        "\",\"configured\":true,\"tenantId\":\"acme\"}\n");
  // The config route must work without the control plane, so nothing may have been sent to it.
  EXPECT_TRUE(cp_->seen().empty());
}

// Every route: what the browser sends, and what the control plane must receive. The
// browser's own credentials, cookies, tenant and extra parameters never travel on.
TEST_F(SreProxyTest, RoutesMapOntoTheControlPlane) {
  // The upstream method belongs to the route, not to the browser: a POST to stats or a DELETE on
  // policy goes up as a GET. Of the query only status survives, and only on the list routes. It is
  // trimmed, dropped when empty, and its first value wins, so " open " becomes status=open.
  // Escapes such as inc%201 or a%3Fb must arrive still escaped, or the upstream path would change
  // its meaning.
  struct Case {
    std::string method, target, body;
    std::string upMethod, upPath, upQuery;
    bool upBody;  // the browser's body goes on, as JSON
  } cases[] = {
      {"GET", "/api/sre/stats", "", "GET", "/api/v1/stats", "tenantId=acme", false},
      {"POST", "/api/sre/stats?tenantId=evil&x=1", R"({"a":1})", "GET", "/api/v1/stats",
       "tenantId=acme", false},
      {"GET", "/api/sre/incidents?status=%20open%20", "", "GET", "/api/v1/incidents",
       "status=open&tenantId=acme", false},
      {"GET", "/api/sre/incidents?status=", "", "GET", "/api/v1/incidents", "tenantId=acme", false},
      {"GET", "/api/sre/incidents?status=a%26b%3Dc&status=second&tenantId=evil", "", "GET",
       "/api/v1/incidents", "status=a%26b%3Dc&tenantId=acme", false},
      {"POST", "/api/sre/incidents/inc%201/diagnose", R"({"x":1})", "POST",
       "/api/v1/incidents/inc%201/diagnose", "tenantId=acme", false},
      {"POST", "/api/sre/incidents/a%3Fb/propose", "", "POST", "/api/v1/incidents/a%3Fb/propose",
       "tenantId=acme", false},
      {"GET", "/api/sre/incidents/i-7/diagnosis", "", "GET", "/api/v1/incidents/i-7/diagnosis",
       "tenantId=acme", false},
      {"PUT", "/api/sre/proposals?status=proposed", "", "GET", "/api/v1/proposals",
       "status=proposed&tenantId=acme", false},
      {"POST", "/api/sre/proposals/p%201/approve", "{}", "POST", "/api/v1/proposals/p%201/approve",
       "tenantId=acme", true},
      {"POST", "/api/sre/proposals/p1/reject?tenantId=evil",
       R"({"reason":"rejected from dashboard"})", "POST", "/api/v1/proposals/p1/reject",
       "tenantId=acme", true},
      {"DELETE", "/api/sre/policy", "", "GET", "/api/v1/policy", "tenantId=acme", false},
      {"POST", "/api/sre/policy/pause", "", "POST", "/api/v1/policy/pause", "tenantId=acme", false},
      {"POST", "/api/sre/policy/resume", R"({"x":1})", "POST", "/api/v1/policy/resume",
       "tenantId=acme", false},
      {"GET", "/api/sre/audit?limit=5", "", "GET", "/api/v1/audit", "tenantId=acme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // SetUp ran once for the whole table, so without this the count of one request below would
    // fail from the second case on.
    cp_->clear();
    // The answer names its own path, so a request sent to the wrong route would also show up in
    // the reply's body.
    cp_->script(c.upPath, {200, R"({"echo":")" + c.upPath + "\"}"});
    // A body must come as JSON (the dashboard refuses others with 415 before any
    // handler); a bodiless request's stray content type is not forwarded either.
    auto r = app_->request(c.method, c.target, c.body,
                           {{"Content-Type", c.body.empty() ? "text/plain" : "application/json"},
                            {"Authorization", "Bearer from-the-browser"},
                            {"Cookie", "session=browser"},
                            {"X-Tenant-Id", "evil"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"echo":")" + c.upPath + "\"}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto seen = cp_->seen();
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(seen.size(), 1u);
    const auto& s = seen[0];
    EXPECT_EQ(s.method, c.upMethod);
    EXPECT_EQ(s.path, c.upPath);
    EXPECT_EQ(s.query, c.upQuery);
    // The whole list of values is compared, so the server's token must replace the browser's
    // header and not merely be added next to it.
    EXPECT_EQ(s.headers.values("Authorization"),
              std::vector<std::string>{std::string("Bearer ") + kToken});
    EXPECT_FALSE(s.headers.has("Cookie"));
    EXPECT_FALSE(s.headers.has("X-Tenant-Id"));
    if (c.upBody) {
      EXPECT_EQ(s.body, c.body);
      EXPECT_EQ(s.headers.get("Content-Type"), "application/json");
    } else {
      // This holds even where the browser did send a body, as with diagnose and resume: it is
      // dropped along with its content type.
      EXPECT_EQ(s.body, "");
      EXPECT_FALSE(s.headers.has("Content-Type"));
    }
  }
}

TEST_F(SreProxyTest, RefusalsSendNothing) {
  // The kind of refusal depends on the order of the checks. An unknown proposal action gets 400
  // with any method, as GET and POST on merge show, while a known action with the wrong method
  // gets 405. An encoded slash in an id, a%2Fb, is refused like a real one, and so is a trailing
  // slash.
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/sre/incidents/i1/diagnose", 404, "not found"},
      {"POST", "/api/sre/incidents/i1/diagnosis", 404, "not found"},
      {"GET", "/api/sre/incidents/i1/propose", 404, "not found"},
      {"POST", "/api/sre/incidents/i1/explode", 404, "not found"},
      {"POST", "/api/sre/incidents/i1", 404, "not found"},
      {"POST", "/api/sre/incidents/i1/diagnose/", 404, "not found"},
      {"POST", "/api/sre/incidents/a/b/diagnose", 404, "not found"},
      {"POST", "/api/sre/incidents/a%2Fb/diagnose", 404, "not found"},
      {"POST", "/api/sre/proposals/p1/merge", 400, "unsupported action"},
      {"GET", "/api/sre/proposals/p1/merge", 400, "unsupported action"},
      {"POST", "/api/sre/proposals/p1", 404, "not found"},
      {"GET", "/api/sre/proposals/p1/approve", 405, "POST required"},
      {"PUT", "/api/sre/proposals/p1/reject", 405, "POST required"},
      // An image tag on another site must not stop the automation.
      {"GET", "/api/sre/policy/pause", 405, "POST required"},
      {"GET", "/api/sre/policy/resume", 405, "POST required"},
      {"DELETE", "/api/sre/policy/pause", 405, "POST required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = app_->request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
  }
  // Nothing is cleared between the cases, so this one check covers the whole table.
  EXPECT_TRUE(cp_->seen().empty());
}

TEST_F(SreProxyTest, ControlPlaneAnswersPassUnchanged) {
  // Status and body pass through even when they are errors, HTML or empty. The content type does
  // not: it is always application/json for the page, and extra upstream headers are dropped.
  struct Case {
    std::string upPath, target, method;
    ControlPlane::Answer answer;
    std::string wantBody;
  } cases[] = {
      {"/api/v1/proposals/p1/approve", "/api/sre/proposals/p1/approve", "POST",
       {409, R"({"error":"proposal already decided"})"}, R"({"error":"proposal already decided"})"},
      {"/api/v1/incidents/nope/diagnosis", "/api/sre/incidents/nope/diagnosis", "GET",
       {404, R"({"error":"incident not found"})"}, R"({"error":"incident not found"})"},
      {"/api/v1/stats", "/api/sre/stats", "GET",
       {500, "<html>upstream broke</html>", "text/html", {}, {{"X-Upstream", "leak"}}},
       "<html>upstream broke</html>"},
      {"/api/v1/policy", "/api/sre/policy", "GET", {200, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    cp_->script(c.upPath, c.answer);
    // The POST case is a decision, whose body has to be a JSON object, so "{}" is the smallest one
    // that gets through.
    auto r = app_->request(c.method, c.target, c.method == "POST" ? "{}" : "",
                           {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.answer.status);
    EXPECT_EQ(r.body.size(), c.wantBody.size());
    // Comparing inside EXPECT_TRUE keeps gtest from printing both bodies in full. The size check
    // above and the first 200 bytes are enough to see a difference.
    EXPECT_TRUE(r.body == c.wantBody) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-upstream"), "");
  }
}

// What a hostile or broken control plane answers: its headers stay behind, the token it
// echoes is redacted, an informational status and an endless body are failures.
TEST_F(SreProxyTest, HostileAnswersAreContained) {
  // The token appears twice, once behind "Bearer " and once bare, so redaction has to find the
  // token itself and not just the header form.
  const std::string echo = std::string(R"({"headers":{"Authorization":"Bearer )") + kToken +
                           R"("},"again":")" + kToken + R"("})";
  // The audit body is 1024 * 1024 + 1 = 1048577 bytes, one more than the limit of 1048576 named in
  // the error, so it tests the exact edge. Such an answer becomes a 502 and is not cut short.
  struct Case {
    std::string upPath, target;
    ControlPlane::Answer answer;
    int status;
    std::string body;  // the page's, or the error text when the status is 502
  } cases[] = {
      {"/api/v1/stats", "/api/sre/stats",
       {200, echo, "text/html", {},
        {{"Set-Cookie", "sid=1"}, {"Location", "/x"}, {"Access-Control-Allow-Origin", "*"}}},
       200, R"({"headers":{"Authorization":"Bearer [redacted]"},"again":"[redacted]"})"},
      {"/api/v1/policy", "/api/sre/policy", {101, ""}, 502,
       "control plane answered with the informational status 101 instead of an answer"},
      {"/api/v1/audit", "/api/sre/audit", {200, std::string(1024 * 1024 + 1, 'x')}, 502,
       "control plane unreachable: Get \"" + cp_->url() +
           "/api/v1/audit?tenantId=acme\": response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    cp_->script(c.upPath, c.answer);
    // This call carries its own limit of 10 seconds, so a proxy that waited on after the 101
    // status would fail here.
    auto r = httpRequest("GET", app_->base() + c.target, "", {}, 10s);
    EXPECT_EQ(r.status, c.status) << r.error;
    // A 502 carries a message made by the dashboard, any other status the body from upstream, so
    // the two are read differently.
    EXPECT_EQ(c.status == 502 ? errorOf(r) : r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("set-cookie"), "");
    EXPECT_EQ(r.header("location"), "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
    // Checked for the failures too, since an error text could also repeat the token.
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
}

// The tenant is the server's: a decision body cannot name another one, and a body that
// is no JSON object is refused before anything is sent.
TEST_F(SreProxyTest, DecisionBodyCannotNameATenant) {
  // The tenant key is removed whatever its case, as "TenantID" shows, and the other fields stay. A
  // body with nothing else in it still goes up as an empty object. The tenant travels only in the
  // query, taken from the server's setting.
  struct Case {
    std::string body;
    int status;
    std::string sent;  // the upstream body; the error text for a 400
  } cases[] = {
      {R"({"tenantId":"evil","reason":"r"})", 200, R"({"reason":"r"})"},
      {R"({"TenantID":"evil"})", 200, "{}"},
      {R"({"reason":"rejected from dashboard"})", 200, R"({"reason":"rejected from dashboard"})"},
      {"[]", 400, "bad body: the body must be a JSON object"},
      {R"({"tenantId":"evil")", 400, "bad body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cp_->clear();
    auto r = app_->post("/api/sre/proposals/p1/reject", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto seen = cp_->seen();
    if (c.status == 400) {
      // For the broken JSON the table holds only the start of the message, so the comparison is by
      // prefix and the parser's own wording may vary.
      EXPECT_EQ(errorOf(r).rfind(c.sent, 0), 0u) << errorOf(r);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    // The body is compared as text, so the rewritten object must come out with no extra spaces or
    // fields.
    EXPECT_EQ(seen[0].body, c.sent);
    EXPECT_EQ(seen[0].query, "tenantId=acme");
  }
}

TEST_F(SreProxyTest, RedirectComesBackWithoutTheTokenTravelling) {
  // A second server plays the redirect's target. Had the proxy followed the redirect, the request
  // would be recorded there.
  ControlPlane elsewhere;
  cp_->script("/api/v1/stats",
              {302, "{}", "application/json", {}, {{"Location", elsewhere.url() + "/steal"}}});
  auto r = app_->get("/api/sre/stats");
  // The status is handed on as it came, but without the Location header the browser has nowhere to
  // go either.
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "");
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(SreProxyTest, SlowControlPlaneTimesOutWithoutHoldingOthers) {
  // The 40 seconds must stay longer than the proxy's own limit, or the scripted 200 would arrive
  // and the 502 below would not.
  cp_->script("/api/v1/stats", {200, "{}", "application/json", std::chrono::seconds(40)});
  // The async policy forces a thread of its own. With a deferred call nothing would be sent until
  // get(), and the two requests would never overlap.
  auto slow = std::async(std::launch::async, [] { return app_->get("/api/sre/stats"); });
  // Wait until the slow call has reached the control plane, then ask for something else.
  for (int i = 0; i < 200 && cp_->seen().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto quick = app_->get("/api/sre/policy");
  EXPECT_EQ(quick.status, 200);
  // The slow call must still be open once the quick one is answered, which proves that they ran
  // side by side.
  EXPECT_NE(slow.wait_for(0s), std::future_status::ready);

  // This blocks until the proxy gives up on the control plane.
  auto r = slow.get();
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(errorOf(r).rfind("control plane unreachable: ", 0), 0u) << r.body;
}

TEST(SreProxyReach, UnusableOrUnreachableControlPlaneFailsEachRequest) {
  Sim sim("basic.yaml");
  int closed = freePort();
  // The three addresses fail in different ways: nobody listening, a scheme that is not HTTP, and
  // text that is no URL. All elements must have the same type for the braced list to work in the
  // loop, hence the explicit std::string.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed), std::string("ftp://x"),
                                 std::string("not a url")}) {
    SCOPED_TRACE(url);
    // The start-up itself does not care.
    App app(sim.kubeconfig(), proxyEnv(url, kToken, "acme"));
    // "configured" only tells that the settings are filled in, not that the address can be used.
    EXPECT_TRUE(parsed(app.get("/api/sre/config"))["configured"].asBool());
    for (const char* path : {"/api/sre/stats", "/api/sre/incidents"}) {
      auto r = app.get(path);
      EXPECT_EQ(r.status, 502) << r.body;
      // The page sees one kind of error for all three addresses. Only the part after the prefix
      // differs, so it is not compared.
      EXPECT_EQ(errorOf(r).rfind("control plane unreachable: ", 0), 0u) << r.body;
      EXPECT_EQ(r.body.find(kToken), std::string::npos);
    }
  }
}

TEST(SreProxyReach, NotConfiguredAnswers503AndSendsNothing) {
  Sim sim("basic.yaml");
  ControlPlane cp;
  // Each case leaves one of the three settings effectively empty. The last two do so only after
  // trimming: three spaces are no tenant, and "/" is no address once its slash is gone.
  struct Case {
    std::string url, token, tenant;
  } cases[] = {
      {"", kToken, "acme"},
      {cp.url(), "", "acme"},
      {cp.url(), kToken, "   "},
      {"/", kToken, "acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("url=" + c.url + " tenant=" + c.tenant);
    App app(sim.kubeconfig(), proxyEnv(c.url, c.token, c.tenant));
    auto cfg = app.get("/api/sre/config");
    ASSERT_EQ(cfg.status, 200);
    auto v = parsed(cfg);
    EXPECT_FALSE(v["configured"].asBool());
    // Even a half-configured dashboard must not show the token it was given.
    EXPECT_EQ(cfg.body.find(kToken), std::string::npos);
    // Reads and actions are both listed, so a route that skipped the configuration check would
    // answer something other than 503.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/sre/stats"},
             {"GET", "/api/sre/incidents?status=open"},
             {"POST", "/api/sre/incidents/i1/diagnose"},
             {"GET", "/api/sre/incidents/i1/diagnosis"},
             {"GET", "/api/sre/proposals"},
             {"POST", "/api/sre/proposals/p1/approve"},
             {"GET", "/api/sre/policy"},
             {"POST", "/api/sre/policy/pause"},
             {"GET", "/api/sre/audit"}}) {
      auto r = app.request(method, path, method == "POST" ? "{}" : "",
                           {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(errorOf(r), "SRE control plane is not configured") << path;
    }
  }
  // Without any of the variables at all.
  App::Options o;
  // Unsetting removes values inherited from the test run, which differs from setting them to empty
  // strings as above.
  o.unsetEnv = {"CONTROLPLANE_URL", "CONTROLPLANE_ADMIN_TOKEN", "SRE_TENANT_ID"};
  App bare(sim.kubeconfig(), o);
  EXPECT_EQ(bare.get("/api/sre/config").body,
            "{\"baseURL\":\"\",\"configured\":false,\"tenantId\":\"\"}\n");
  EXPECT_EQ(bare.get("/api/sre/stats").status, 503);
  // Two of the cases did have this control plane's address, so a request sent despite the missing
  // token or tenant would be recorded here.
  EXPECT_TRUE(cp.seen().empty());
}

TEST(SreProxyReach, PasswordInTheAddressIsNotShown) {
  Sim sim("basic.yaml");
  ControlPlane cp;
  std::string url = cp.url();
  url.insert(url.find("//") + 2, "ops:hunter2@");
  App app(sim.kubeconfig(), proxyEnv(url, kToken, "acme"));
  auto cfg = app.get("/api/sre/config");
  EXPECT_EQ(parsed(cfg)["baseURL"].asString(),
            "http://ops:xxxxx@" + cp.url().substr(std::string("http://").size()));
  EXPECT_EQ(app.get("/api/sre/stats").status, 200);
  ASSERT_EQ(cp.seen().size(), 1u);
  // HTTP clients often turn credentials in a URL into Basic authorization. Here the bearer token
  // must be the one value that arrives.
  EXPECT_EQ(cp.seen()[0].headers.values("Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kToken});
}

}  // namespace
