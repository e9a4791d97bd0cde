/*
 * Runs the Kubernetes client against a small HTTP server inside the test process and checks both
 * sides of the exchange: what the server saw and what the caller got back. A test gives the server
 * a function that answers each request, points a client at the server's URL, makes calls, then
 * reads the recorded requests in order. Around this the tests cover path and query building, error
 * texts, deadlines, shared reads and the sources of credentials. The credential tests run a real
 * shell script whose state files show how often it ran and with what input.
 */
#include "platform/kube/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "../client/tiny_server.h"
#include "platform/kube/transport.h"
#include "platform/proc/proc.h"

namespace bf::kube {
namespace {

namespace fs = std::filesystem;
using bf::testing::SeenRequest;
using bf::testing::TinyServer;

// Also serves as the answer to single-object reads and deletes in the path table, where a call
// needs to succeed but its decoded content is not looked at.
const std::string kEmptyList = R"({"kind":"List","items":[]})";

// A file that is missing or cannot be opened reads as an empty string, with no error raised.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The inner block closes the stream before the mode is set, so the text is on disk and no write
// handle is open when a script written this way is run. The explicit chmod makes the mode
// independent of the umask.
void spit(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream f(p, std::ios::trunc);
    f << text;
  }
  ::chmod(p.c_str(), mode);
}

// A directory that lives as long as the object. mkdtemp overwrites the six X characters in place,
// which is why it gets a writable string and not the path itself. Removal goes through an
// error_code so that a failed cleanup cannot throw out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "bf-kubeapi-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The configuration is taken by value, so setting the host changes neither the caller's copy nor
// the credentials in it. A host set by the caller is replaced by the server's URL.
std::shared_ptr<Client> clientFor(const TinyServer& srv, RestConfig cfg = {}) {
  cfg.host = srv.url();
  auto c = Client::create(cfg);
  EXPECT_TRUE(c.ok()) << c.error().text;
  return *c;
}

TEST(KubeClient, CallsTheRightPathsWithEncodedSelectorsAndTheBearerToken) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", kEmptyList); });
  RestConfig cfg;
  cfg.bearerToken = "t0ken";
  auto c = clientFor(srv, cfg);
  // Built from the same client, so its requests land in the same server record and must carry the
  // same token and user agent.
  auto m = MetricsClient::fromClient(*c);
  auto ctx = Context::background();
  ListOptions sel{"type=Warning", "app in (a,b)"};

  // A row holds a call and the request it must cause. The lambdas capture by reference and run
  // later, so the client, context and selector must outlive the table.
  const struct {
    std::function<bool()> call;
    const char* method;
    const char* target;
  } cases[] = {
      {[&] { return c->listPods(ctx, "").ok(); }, "GET", "/api/v1/pods"},
      {[&] {
         return c->listPods(ctx, "shop", {"status.phase=Running", ""}).ok();
       },
       "GET", "/api/v1/namespaces/shop/pods?fieldSelector=status.phase%3DRunning"},
      {[&] { return c->listEvents(ctx, "", sel).ok(); }, "GET",
       "/api/v1/events?fieldSelector=type%3DWarning&labelSelector=app+in+%28a%2Cb%29"},
      {[&] { return c->listJobs(ctx, "").ok(); }, "GET", "/apis/batch/v1/jobs"},
      {[&] { return c->listJobs(ctx, "ops").ok(); }, "GET", "/apis/batch/v1/namespaces/ops/jobs"},
      {[&] { return c->listNodes(ctx).ok(); }, "GET", "/api/v1/nodes"},
      {[&] { return c->listNamespaces(ctx).ok(); }, "GET", "/api/v1/namespaces"},
      {[&] { return m->listPodMetrics(ctx, "").ok(); }, "GET", "/apis/metrics.k8s.io/v1beta1/pods"},
      {[&] { return m->listPodMetrics(ctx, "shop").ok(); }, "GET",
       "/apis/metrics.k8s.io/v1beta1/namespaces/shop/pods"},
      {[&] { return m->listNodeMetrics(ctx).ok(); }, "GET", "/apis/metrics.k8s.io/v1beta1/nodes"},
      {[&] { return c->deletePod(ctx, "shop", "web-1").ok(); }, "DELETE",
       "/api/v1/namespaces/shop/pods/web-1"},
      {[&] {
         return c->deleteCollectionPods(ctx, "shop", {"", "app=web"}).ok();
       },
       "DELETE", "/api/v1/namespaces/shop/pods?labelSelector=app%3Dweb"},
      {[&] { return c->get(ctx, "/api/v1/nodes/n1/proxy/stats/summary").ok(); }, "GET",
       "/api/v1/nodes/n1/proxy/stats/summary"},
      {[&] { return c->getNodeSummary(ctx, "n 1").ok(); }, "GET",
       "/api/v1/nodes/n%201/proxy/stats/summary"},
      {[&] { return c->listHorizontalPodAutoscalers(ctx, "").ok(); }, "GET",
       "/apis/autoscaling/v2/horizontalpodautoscalers"},
      {[&] { return c->listHorizontalPodAutoscalers(ctx, "team-a").ok(); }, "GET",
       "/apis/autoscaling/v2/namespaces/team-a/horizontalpodautoscalers"},
      {[&] { return c->getReplicaSet(ctx, "shop", "web-5d9").ok(); }, "GET",
       "/apis/apps/v1/namespaces/shop/replicasets/web-5d9"},
      {[&] {
         return c->streamPodLogs(ctx, "shop", "web-1", {.container = "app", .tailLines = 10}, [](std::string_view) {
           return true;
         }).ok();
       },
       "GET", "/api/v1/namespaces/shop/pods/web-1/log?container=app&tailLines=10"},
      {[&] { return c->listServices(ctx, "shop").ok(); }, "GET",
       "/api/v1/namespaces/shop/services"},
      {[&] { return c->listServices(ctx, "", {"", "app=web"}).ok(); }, "GET",
       "/api/v1/services?labelSelector=app%3Dweb"},
      {[&] { return c->getService(ctx, "shop", "web").ok(); }, "GET",
       "/api/v1/namespaces/shop/services/web"},
  };
  // The calls run one after another in table order, because the checks below match the i-th
  // recorded request with the i-th row. A single extra request, such as a retry, would shift all
  // rows after it, and the size check stops the test before that.
  for (const auto& k : cases) EXPECT_TRUE(k.call()) << k.target;
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].target, cases[i].target);
    EXPECT_EQ(seen[i].header("authorization"), "Bearer t0ken");
    EXPECT_EQ(seen[i].header("user-agent"), "brackenfold");
  }
}

TEST(KubeClient, PathsAndQueries) {
  // Spaces are encoded by position: "a b" becomes a%20b in a path, while "side car&x" becomes
  // side+car%26x in a query. A slash inside a name becomes %2F, so it stays one path segment.
  // Empty strings, false flags and limits of zero or below are left out of the query, and the
  // remaining parameters keep one fixed order.
  const struct {
    std::string got, want;
  } cases[] = {
      {collectionPath(kPods), "/api/v1/pods"},
      {collectionPath(kPods, "a b"), "/api/v1/namespaces/a%20b/pods"},
      {collectionPath(kJobs, "ops"), "/apis/batch/v1/namespaces/ops/jobs"},
      {collectionPath(kEvents), "/api/v1/events"},
      {collectionPath(kNamespaces), "/api/v1/namespaces"},
      {collectionPath(kNodeMetrics), "/apis/metrics.k8s.io/v1beta1/nodes"},
      {objectPath(kServices, "shop", "web/x"), "/api/v1/namespaces/shop/services/web%2Fx"},
      {objectPath(kReplicaSets, "shop", "web-5d9"),
       "/apis/apps/v1/namespaces/shop/replicasets/web-5d9"},
      {podLogPath("default", "web-1"), "/api/v1/namespaces/default/pods/web-1/log"},
      {listQuery({}), ""},
      {listQuery({"type=Warning", ""}), "fieldSelector=type%3DWarning"},
      {listQuery({"", "app in (a,b)"}), "labelSelector=app+in+%28a%2Cb%29"},
      {podLogQuery({}), ""},
      {podLogQuery({.container = "side car&x", .tailLines = 20}),
       "container=side+car%26x&tailLines=20"},
      {podLogQuery({.container = "", .tailLines = -3, .limitBytes = -1}), ""},
      {podLogQuery({.container = "", .tailLines = 0, .limitBytes = 12000, .timestamps = true}), "limitBytes=12000&timestamps=true"},
      {podLogQuery({.container = "c", .tailLines = 120, .limitBytes = 12000, .timestamps = true,
                    .previous = true}),
       "container=c&tailLines=120&limitBytes=12000&timestamps=true&previous=true"},
      {podLogQuery({.container = "", .tailLines = 0, .limitBytes = 0, .timestamps = false,
                    .previous = true}), "previous=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KubeClient, ApiFailuresCarryTheStatusMessageAndCode) {
  TinyServer srv([](const SeenRequest& r) {
    // Matching on a substring lets one branch answer the read, the delete and the log stream of
    // the same pod, while the list of pods falls through to the 502.
    if (r.target.find("/pods/web-1") != std::string::npos) {
      return TinyServer::answer(
          404, "Not Found",
          R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"pods \"web-1\" not found","reason":"NotFound","code":404})");
    }
    return TinyServer::answer(502, "Bad Gateway", "<html>upstream down</html>", "text/html");
  });
  auto c = clientFor(srv);
  auto ctx = Context::background();

  auto pod = c->getPod(ctx, "shop", "web-1");
  ASSERT_FALSE(pod.ok());
  EXPECT_EQ(pod.error().text, R"(pods "web-1" not found)");
  EXPECT_EQ(pod.error().code, 404);
  auto del = c->deletePod(ctx, "shop", "web-1");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().text, R"(pods "web-1" not found)");

  // An HTML body holds no Status message, so the text is built from the HTTP status alone.
  auto pods = c->listPods(ctx, "");
  ASSERT_FALSE(pods.ok());
  EXPECT_EQ(pods.error().text, "the server returned 502 Bad Gateway");
  EXPECT_EQ(pods.error().code, 502);

  std::string got;
  auto st = c->stream(ctx, "/api/v1/namespaces/shop/pods/web-1/log", "follow=true",
                      [&](std::string_view p) {
                        got.append(p);
                        return true;
                      });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, R"(pods "web-1" not found)");
  EXPECT_TRUE(got.empty());  // an error body never reaches the sink
}

TEST(KubeClient, StreamsLogsAndDecodesAPod) {
  TinyServer srv([](const SeenRequest& r) {
    // The log path also contains the pod's own path, so it is picked out by its ending, and other
    // requests get the pod as JSON.
    if (r.target.find("/log") != std::string::npos) {
      return TinyServer::answer(200, "OK", "first\nsecond\n", "text/plain");
    }
    return TinyServer::answer(
        200, "OK",
        R"({"kind":"Pod","metadata":{"name":"web-1","namespace":"shop"},"status":{"phase":"Running"}})");
  });
  auto c = clientFor(srv);
  std::string got;
  auto st = c->stream(Context::background(), "/api/v1/namespaces/shop/pods/web-1/log",
                      "container=app&tailLines=10", [&](std::string_view p) {
                        got.append(p);
                        return true;
                      });
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(got, "first\nsecond\n");
  // The query is passed in already encoded and must reach the server unchanged after the question
  // mark.
  EXPECT_EQ(srv.seen()[0].target,
            "/api/v1/namespaces/shop/pods/web-1/log?container=app&tailLines=10");
  auto pod = c->getPod(Context::background(), "shop", "web-1");
  ASSERT_TRUE(pod.ok()) << pod.error().text;
  EXPECT_EQ(pod->phase, "Running");
}

TEST(KubeClient, DeadlineAbortsASlowAnswer) {
  // The handler blocks on this promise, so no answer can beat the 200 ms deadline, however slow or
  // fast the machine is. A shared future is used because the handler keeps its own copy.
  std::promise<void> done;
  auto released = done.get_future().share();
  TinyServer srv([released](const SeenRequest&) {
    released.wait();
    return TinyServer::answer(200, "OK", kEmptyList);
  });
  auto c = clientFor(srv);
  auto r = c->listPods(Context::background().withTimeout(std::chrono::milliseconds(200)), "");
  // Released before the checks: a failing ASSERT returns from the test at once, and the handler
  // would still be waiting while the server is torn down.
  done.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context deadline exceeded");
}

// Many pages polling the same list at once: one request reaches the API server and
// every caller gets its answer; when the first caller gives up mid-read, the others
// ask for themselves.
TEST(KubeClient, OverlappingIdenticalReadsShareOneRequest) {
  for (bool firstGivesUp : {false, true}) {
    SCOPED_TRACE(firstGivesUp ? "first caller gives up" : "first caller waits");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    TinyServer srv([&](const SeenRequest&) {
      // Holds back the first request alone. Later ones are answered at once, so callers that have
      // to ask for themselves are not blocked by the promise.
      if (calls++ == 0) released.wait();
      return TinyServer::answer(200, "OK",
                                R"({"items":[{"metadata":{"name":"p","namespace":"n"}}]})");
    });
    auto c = clientFor(srv);
    auto firstCtx = Context::background().withCancel();
    // The wait that follows makes sure this request has reached the server before the others
    // start, which makes it the one they join.
    auto first = std::async(std::launch::async, [&] { return c->listPods(firstCtx, "n"); });
    while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    constexpr int kOthers = 8;
    std::vector<std::future<Result<std::vector<Pod>>>> others;
    for (int i = 0; i < kOthers; i++) {
      others.push_back(std::async(std::launch::async, [&] {
        // These callers use a deadline and the first one a cancellable context, yet they must
        // share a request, so the context is no part of what makes two reads identical. The
        // deadline also turns a caller that is never woken into a failed result.
        return c->listPods(Context::background().withTimeout(std::chrono::seconds(20)), "n");
      }));
    }
    auto transport = c->transport();
    // The answer may be released only once all eight callers are waiting. Releasing it sooner
    // could let a late caller find no read in progress and send its own, and the count of one
    // below would fail at random.
    while (transport->sharedReadWaiters() < kOthers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (firstGivesUp) {
      // Cancelling happens while the server still holds the answer, so the first caller cannot
      // have finished already. Its result is collected here because get() may be called once per
      // future.
      firstCtx.cancel();
      auto r = first.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, "context canceled");
    }
    release.set_value();
    if (!firstGivesUp) {
      auto r = first.get();
      ASSERT_TRUE(r.ok()) << r.error().text;
    }
    for (auto& o : others) {
      auto r = o.get();
      ASSERT_TRUE(r.ok()) << r.error().text;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].meta.name, "p");
    }
    // With a patient first caller the nine callers cost exactly one request. After a cancellation
    // the lower bound is all that is fixed, since the remaining callers may share again or ask
    // separately.
    if (!firstGivesUp) EXPECT_EQ(calls.load(), 1);
    else EXPECT_GE(calls.load(), 2);  // the abandoned one, then the others' own
  }
}

TEST(KubeClient, TokenFileIsReReadWhenItChanges) {
  TempDir d;
  auto tokenPath = d.path / "token";
  // The trailing newline must not reach the header: the first request is expected to carry "Bearer
  // first-token" with nothing after it.
  spit(tokenPath, "first-token\n");
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", kEmptyList); });
  RestConfig cfg;
  cfg.bearerToken = "static-token";  // the file wins while it can be read
  cfg.tokenFile = tokenPath.string();
  auto c = clientFor(srv, cfg);
  ASSERT_TRUE(c->listNamespaces(Context::background()).ok());
  // Rotation writes a new file and renames it over the old one, as the kubelet does.
  spit(d.path / "token.new", "second-token");
  fs::rename(d.path / "token.new", tokenPath);
  ASSERT_TRUE(c->listNamespaces(Context::background()).ok());
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer first-token");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer second-token");
}

TEST(KubeClient, BasicAuth) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", kEmptyList); });
  RestConfig cfg;
  cfg.username = "admin";
  cfg.password = "pw";
  auto c = clientFor(srv, cfg);
  ASSERT_TRUE(c->listNodes(Context::background()).ok());
  // Basic authentication sends the base64 form of the user name, a colon and the password.
  EXPECT_EQ(srv.seen()[0].header("authorization"), "Basic YWRtaW46cHc=");
}

// A credential plugin written as a shell script: each run hands out "tok-N" (N counts
// the runs) and records what it was given.
class ExecPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.path / "plugin.sh";
    // The environment steers the script. STATE is the directory for its records, EXP adds an
    // expiry to the credential, and FAIL makes it print a token on stdout and a message on stderr,
    // then exit with 1. The count is written before FAIL is looked at, so failed runs count too.
    // Mode 0755 lets the client start it directly as a command.
    spit(script_, R"(#!/bin/sh
n=$(cat "$STATE/count" 2>/dev/null || echo 0)
n=$((n+1))
echo $n > "$STATE/count"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$STATE/info"
printf '%s' "$*" > "$STATE/args"
if [ -n "$FAIL" ]; then echo "tok-leaked"; echo "boom: no credentials" >&2; exit 1; fi
exp=""
if [ -n "$EXP" ]; then exp=",\"expirationTimestamp\":\"$EXP\""; fi
echo "{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1\",\"status\":{\"token\":\"tok-$n\"$exp}}"
)",
         0755);
  }
  // Variables in extra are added after STATE, and this is how a test switches on EXP or FAIL for
  // its client.
  RestConfig config(const TinyServer& srv, proc::Env extra = {}) {
    RestConfig cfg;
    cfg.host = srv.url();
    ExecConfig ex;
    ex.command = script_.string();
    ex.args = {"get-token", "--fast"};
    ex.apiVersion = "client.authentication.k8s.io/v1";
    ex.env = {{"STATE", dir_.path.string()}};
    for (auto& e : extra) ex.env.push_back(e);
    cfg.exec = ex;
    return cfg;
  }
  // Throws when the script has not run yet, because the missing file reads as an empty string and
  // std::stoi rejects that.
  int runs() { return std::stoi(slurp(dir_.path / "count")); }

  TempDir dir_;
  fs::path script_;
};

TEST_F(ExecPlugin, CachesTheCredentialAndRerunsOnceOn401) {
  // The first credential is refused, as after a revocation; later ones are good.
  TinyServer srv([](const SeenRequest& r) {
    if (r.header("authorization") == "Bearer tok-1") {
      return TinyServer::answer(
          401, "Unauthorized",
          R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"Unauthorized","reason":"Unauthorized","code":401})");
    }
    return TinyServer::answer(200, "OK", kEmptyList);
  });
  auto c = Client::create(config(srv));
  ASSERT_TRUE(c.ok());
  // One call that looks simple to the caller takes two runs and two requests: run 1 gives tok-1,
  // which gets a 401, then run 2 gives tok-2 and the request is sent again. The next call reuses
  // tok-2, which makes three requests in all.
  ASSERT_TRUE((*c)->listNamespaces(Context::background()).ok());
  EXPECT_EQ(runs(), 2);
  ASSERT_TRUE((*c)->listNodes(Context::background()).ok());
  EXPECT_EQ(runs(), 2);  // cached: no expiry given

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok-2");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer tok-2");

  EXPECT_EQ(slurp(dir_.path / "args"), "get-token --fast");
  // The script saved this text from KUBERNETES_EXEC_INFO, so the check covers the exact bytes, key
  // order included.
  EXPECT_EQ(
      slurp(dir_.path / "info"),
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","spec":{"interactive":false}})");
}

TEST_F(ExecPlugin, StillRefusedAfterTheRerunIsTheApisError) {
  // Refuses whatever token it is given, so the credential from the second run fails as well and
  // its 401 goes back to the caller.
  TinyServer srv([](const SeenRequest&) {
    return TinyServer::answer(
        401, "Unauthorized",
        R"({"kind":"Status","status":"Failure","message":"Unauthorized","code":401})");
  });
  auto c = Client::create(config(srv));
  auto r = (*c)->listPods(Context::background(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Unauthorized");
  EXPECT_EQ(r.error().code, 401);
  EXPECT_EQ(runs(), 2);  // one re-run, not a loop
}

TEST_F(ExecPlugin, ExpiredCredentialsAreFetchedAgain) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", kEmptyList); });
  // The server accepts the outdated token, so the second run is caused by the expiry date and not
  // by a 401.
  auto past = Client::create(config(srv, {{"EXP", "2001-01-01T00:00:00Z"}}));
  ASSERT_TRUE((*past)->listNodes(Context::background()).ok());
  ASSERT_TRUE((*past)->listNodes(Context::background()).ok());
  EXPECT_EQ(runs(), 2);

  // Both clients write to the same state directory. Without this reset the count would go on from
  // 2 and the expected value would be 3.
  fs::remove(dir_.path / "count");
  auto future = Client::create(config(srv, {{"EXP", "2999-01-01T00:00:00Z"}}));
  ASSERT_TRUE((*future)->listNodes(Context::background()).ok());
  ASSERT_TRUE((*future)->listNodes(Context::background()).ok());
  EXPECT_EQ(runs(), 1);
}

TEST_F(ExecPlugin, FailureNamesThePluginButNeverItsOutput) {
  TinyServer srv([](const SeenRequest&) { return TinyServer::answer(200, "OK", kEmptyList); });
  auto c = Client::create(config(srv, {{"FAIL", "1"}}));
  auto r = (*c)->listPods(Context::background(), "");
  ASSERT_FALSE(r.ok());
  // The error quotes the script's stderr and exit status. What it wrote to stdout stays out, since
  // a token may be there even when the run fails.
  EXPECT_EQ(r.error().text,
            "exec plugin \"" + script_.string() + "\" failed: exit status 1: boom: no credentials");
  EXPECT_EQ(r.error().text.find("tok-leaked"), std::string::npos);
  // A call without a credential ends before anything is sent.
  EXPECT_TRUE(srv.seen().empty());
}

}  // namespace
}  // namespace bf::kube
