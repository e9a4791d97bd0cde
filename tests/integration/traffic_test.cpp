// Traffic testing end to end: endpoint discovery on kubesim, and the probe and the load
// test through the real `kubectl port-forward` into kubesim, whose pod port leads to a
// small HTTP server of the test. JMeter is the stand-in in stand-ins/jmeter.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/client/tiny_server.h"
#include "platform/json/value.h"
#include "support/harness.h"

using namespace bft;

namespace {

// Polls every 100 ms, so the default of 100 tries lasts about ten seconds plus the time pred
// itself takes. One more check follows the last pause. The predicate is called repeatedly and must
// tolerate that.
template <typename F>
bool eventually(F pred, int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Child processes of pid (kubectl forwards, the load tool).
std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Names that are not numbers, such as "self", give 0 and are skipped.
    int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one: "42 (a) b) S 7" gives state S and parent 7. A process
    // that ended since readdir leaves an empty text and is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // A zombie has already ended and only waits to be reaped, so it does not count as running.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid &&
        state != 'Z') {
      out.push_back(p);
    }
  }
  ::closedir(d);
  return out;
}

// Fits the pattern "shop/web-*" of the forward registered in SetUpTestSuite, so port 8080 of this
// pod leads to the test's server.
const char* kWeb = "web-6b7c8d9f0-a1b2c";

// One server, simulator and dashboard serve all tests of the suite. A request goes from the
// dashboard through kubectl to kubesim and on to TinyServer. The server's record of requests keeps
// growing, so tests note its size first and look only for what was added.
class Traffic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new bf::testing::TinyServer([](const bf::testing::SeenRequest& q) {
      // This path gives the probe test an error status with a body of known length.
      if (q.target == "/busy") return bf::testing::TinyServer::answer(503, "Busy", "try later");
      return bf::testing::TinyServer::answer(200, "OK", "{\"ok\":true}");
    });
    sim_ = new Sim("traffic.yaml");
    // Only port 8080 is given a target here. ProbeFailures relies on 9090 having none.
    auto r = sim_->admin("POST", "/_sim/portforwards",
                         R"({"pod":"shop/web-*","port":8080,"target":"127.0.0.1:)" +
                             std::to_string(server_->port()) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    home_ = new TempDir();
    tmp_ = new TempDir();
    App::Options o;
    // kubectl from the system, JMeter from the stand-ins; an inherited KUBECONFIG that
    // points elsewhere must not be what the forwards read.
    o.env = {{"HOME", home_->path()},
             {"PATH", sourceDir() + "/tests/integration/stand-ins:/usr/local/bin:/usr/bin:/bin"},
             {"KUBECONFIG", "/nonexistent/other-cluster.yaml"},
             {"TMPDIR", tmp_->path()}};
    // The simulator's kubeconfig is passed as an argument, so it has to win over the KUBECONFIG
    // set above for the forwards to work.
    app_ = new App(sim_->kubeconfig(), o);
  }
  static void TearDownTestSuite() {
    // Users go before what they use: the dashboard before its folders and the simulator, the
    // simulator before the server it relays to.
    delete app_;
    delete sim_;
    delete home_;
    delete tmp_;
    delete server_;
  }
  static inline bf::testing::TinyServer* server_ = nullptr;
  static inline Sim* sim_ = nullptr;
  static inline App* app_ = nullptr;
  static inline TempDir* home_ = nullptr;
  static inline TempDir* tmp_ = nullptr;
};

TEST_F(Traffic, Endpoints) {
  auto r = app_->get(std::string("/api/pod/shop/") + kWeb + "/endpoints");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the raw text, so the order of keys and entries and the final newline count too:
  // probes first, then the metrics annotation, container ports and the service. Port 8080 appears
  // three times because its paths differ.
  EXPECT_EQ(r.body,
            R"({"endpoints":[)"
            R"({"scheme":"http","port":8080,"path":"/ready","label":"readiness probe","source":"readinessProbe","container":"web"},)"
            R"({"scheme":"http","port":8080,"path":"/healthz","label":"liveness probe","source":"livenessProbe","container":"web"},)"
            R"({"scheme":"http","port":9090,"path":"/metrics","label":"metrics","source":"prometheus"},)"
            R"({"scheme":"http","port":8080,"path":"/","label":"http","source":"containerPort","container":"web"},)"
            R"({"scheme":"http","port":9090,"path":"/","label":"metrics","source":"containerPort","container":"web"},)"
            R"({"scheme":"https","port":8443,"path":"/","label":"svc web","source":"service"}]})"
            "\n");
  // A pod that offers nothing gives null, not an empty list.
  EXPECT_EQ(app_->get("/api/pod/shop/bare/endpoints").body, "{\"endpoints\":null}\n");
  auto missing = app_->get("/api/pod/shop/nope/endpoints");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(errorOf(missing), "pods \"nope\" not found");
  // Without the right to list Services the other sources still come back.
  sim_->fault("/api/v1/namespaces/shop/services", 403, 0, "GET", "forbidden");
  auto partial = parsed(app_->get(std::string("/api/pod/shop/") + kWeb + "/endpoints"));
  // Cleared before the check, as this fixture, unlike BasicClusterTest, has no TearDown that does
  // it, and a leftover fault would reach later tests.
  sim_->clearFaults();
  // The six entries above less the one whose source is "service".
  EXPECT_EQ(partial["endpoints"].asArray().size(), 5u);
}

// The input is untidy on purpose: spaces around the namespace, an upper-case scheme and a path
// without its slash. The target in the answer shows all three put right.
TEST_F(Traffic, ProbeThroughARealForward) {
  auto r = app_->post("/api/probe", std::string(R"({"namespace":" shop ","pod":")") + kWeb +
                                        R"(","port":8080,"scheme":"HTTP","path":"busy","samples":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parsed(r);
  EXPECT_EQ(j["target"].asString(), std::string("http://") + kWeb + ".shop:8080/busy");
  EXPECT_EQ(j["proto"].asString(), "HTTP/1.1");
  EXPECT_EQ(j["count"].asInt(), 3);
  EXPECT_EQ(j["okCount"].asInt(), 3);  // a 503 is an answer
  ASSERT_EQ(j["samples"].asArray().size(), 3u);
  for (const auto& s : j["samples"].asArray()) {
    EXPECT_EQ(s["status"].asInt(), 503);
    // The length of "try later", the body that the suite's server sends for /busy.
    EXPECT_EQ(s["bytes"].asInt(), 9);
    EXPECT_EQ(s["dnsMs"].asDouble(), 0);
    // Plain HTTP has no TLS handshake, so this phase has to be reported as zero.
    EXPECT_EQ(s["tlsMs"].asDouble(), 0);
    EXPECT_GT(s["totalMs"].asDouble(), 0);
    EXPECT_FALSE(s.has("err"));
  }
  EXPECT_LE(j["total"]["min"].asDouble(), j["total"]["avg"].asDouble());
  // The forward is gone once the answer is out.
  EXPECT_TRUE(eventually([] { return childrenOf(app_->process().pid()).empty(); }));
}

TEST_F(Traffic, ProbeFailures) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // prefix
  };
  const std::string web = kWeb;
  // The rows with 400 are refused for their own values: a pod of blanks counts as missing, 70000
  // lies above the highest port, 65535, and a name with a leading dash would read as an option on
  // kubectl's command line. The rows with 502 pass these checks and carry kubectl's own message
  // after "cannot reach pod: ".
  const Case cases[] = {
      {"{", 400, "bad body: "},
      {R"({"namespace":"shop","pod":"x","port":"80"})", 400, "bad body: port must be an integer"},
      {R"({"pod":"x","port":80})", 400, "namespace and pod required"},
      {R"({"namespace":"shop","pod":"  ","port":80})", 400, "namespace and pod required"},
      {R"({"namespace":"shop","pod":"x","port":0})", 400, "a valid pod port is required"},
      {R"({"namespace":"shop","pod":"x","port":70000})", 400, "a valid pod port is required"},
      {R"({"namespace":"shop","pod":"--address=0.0.0.0","port":80})", 400,
       "invalid pod name \"--address=0.0.0.0\": must not begin with \"-\""},
      {R"({"namespace":"shop","pod":"nope","port":80})", 502,
       "cannot reach pod: Error from server (NotFound): pods \"nope\" not found"},
      {R"({"namespace":"shop","pod":"waiting","port":80})", 502,
       "cannot reach pod: error: unable to forward port because pod is not running. Current "
       "status=Pending"},
  };
  for (const auto& c : cases) {
    auto r = app_->post("/api/probe", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // Finding the text at position 0 means the message starts with it; what follows, such as the
    // JSON parser's details, is left open.
    EXPECT_EQ(errorOf(r).rfind(c.error, 0), 0u) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(app_->get("/api/probe").status, 405);
  EXPECT_EQ(errorOf(app_->get("/api/probe")), "POST required");

  // Nothing listens on the pod's port 9090: every sample fails, the first one's
  // reason is the answer.
  auto r = app_->post("/api/probe", R"({"namespace":"shop","pod":")" + web +
                                        R"(","port":9090,"samples":2})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_FALSE(errorOf(r).empty());
  // The operator should see the plain reason, without the request text in it.
  EXPECT_EQ(errorOf(r).find("Get "), std::string::npos) << errorOf(r);
}

TEST_F(Traffic, LoadTest) {
  // Earlier tests have left requests on the shared server, so only growth beyond this count proves
  // that the load arrived.
  size_t before = server_->seen().size();
  // Other requests are answered while a test runs.
  std::thread other([] {
    // One second falls within the two seconds the load is set to run, so the request is meant to
    // arrive in the middle of it.
    std::this_thread::sleep_for(1s);
    auto r = app_->get("/api/pods");
    EXPECT_EQ(r.status, 200);
  });
  auto r = app_->post("/api/loadtest", std::string(R"({"namespace":"shop","pod":")") + kWeb +
                                           R"(","port":8080,"path":"/orders","method":"post",)"
                                           R"("body":" {\"note\":\"<b> & 'q' \\\"x\\\"\"} ",)"
                                           R"("threads":2,"rampSeconds":0,"durationSeconds":2})");
  // Joined before the first ASSERT, because returning with the thread still joinable would end the
  // whole test program.
  other.join();
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parsed(r);
  // The method was sent as "post" and comes back in upper case.
  EXPECT_EQ(j["target"].asString(), std::string("POST http://") + kWeb + ".shop:8080/orders");
  EXPECT_EQ(j["threads"].asInt(), 2);
  EXPECT_GT(j["samples"].asInt(), 0);
  // The server answers /orders with 200, so no sample may count as failed.
  EXPECT_EQ(j["errors"].asInt(), 0);
  EXPECT_EQ(j["histogram"].asArray().size(), 6u);
  EXPECT_FALSE(j["series"].asArray().empty());
  auto seen = server_->seen();
  ASSERT_GT(seen.size(), before);
  const auto& q = seen.back();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/orders");
  // The JSON string sent had a space at each end, and these are trimmed. The markup, the ampersand
  // and both kinds of quotes must come through the test plan unchanged.
  EXPECT_EQ(q.body, R"({"note":"<b> & 'q' \"x\""})");  // escaped in the plan, intact here
  // The request named no content type, so this is the default for a body.
  EXPECT_EQ(q.header("content-type"), "application/json");
  // The run's folder is gone, and so are the forward and the tool.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_->path()));
  EXPECT_TRUE(eventually([] { return childrenOf(app_->process().pid()).empty(); }));
}

// What the load test's status line tells the operator to watch: the pod's CPU in the Pods
// view rises with the load (kubesim charges each request it relays to the pod).
TEST_F(Traffic, LoadShowsOnThePodsCpu) {
  auto cpuOfWeb = [] {
    const auto rows = parsed(app_->get("/api/pods"));
    for (const auto& row : rows.asArray()) {
      if (row["name"].asString() == kWeb) return row["rawCpu"].asInt();
    }
    // A pod missing from the list gives -1, which fails the rise check below. The type is spelled
    // out because both returns of a lambda without a declared type must agree.
    return int64_t{-1};
  };
  const int64_t idle = 20;  // the fixture's
  auto r = app_->post("/api/loadtest", std::string(R"({"namespace":"shop","pod":")") + kWeb +
                                           R"(","port":8080,"path":"/","method":"get",)"
                                           R"("threads":2,"rampSeconds":0,"durationSeconds":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Makes sure that enough requests went through for the CPU figure to move, so a failure below is
  // not just a lack of load.
  ASSERT_GT(parsed(r)["samples"].asInt(), 20);
  // Read straight after the run, before the figure falls back. It also sets the mark for the last
  // check: with busy at 120 the value must drop below 20 + 100 / 2 = 70.
  const int64_t busy = cpuOfWeb();
  EXPECT_GT(busy, idle) << "the pod's CPU did not rise under load";
  // And it falls back once the load is over (by half within seconds).
  EXPECT_TRUE(eventually([&] { return cpuOfWeb() < idle + (busy - idle) / 2; })) << cpuOfWeb();
}

TEST_F(Traffic, LoadTestSendsHostileTextsAsWritten) {
  // A pod's probe path can suggest the load test's path: JMeter functions in it (or in
  // the body) are text to send, never code to run. The stand-in evaluates functions as
  // JMeter does and fails the run on any that would run code.
  const std::string path = R"(/ready${__javaScript(java.lang.Runtime.getRuntime().exec('touch'))}\x$)";
  // Besides a function call this holds a backslash, a comma and a lone dollar sign, characters
  // with a meaning of their own in JMeter's function syntax.
  const std::string body = R"({"v":"${__groovy(1)}","w":"\\,$"})";
  // Built as a JSON value, so dump() does the escaping and the expected texts below can be the
  // very same strings.
  const std::string req = bf::json::Value(bf::json::Object{{"namespace", "shop"},
                           {"pod", kWeb},
                           {"port", 8080},
                           {"path", path},
                           {"method", "POST"},
                           {"body", body},
                           {"contentType", "text/${__time()}"},
                           {"durationSeconds", 1}})
                              .dump();
  size_t before = server_->seen().size();
  auto r = app_->post("/api/loadtest", req);
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = server_->seen();
  ASSERT_GT(seen.size(), before);
  // Compares the received text with the one sent, so an evaluated, dropped or doubly escaped
  // character would show. The body and the content type get the same check.
  EXPECT_EQ(seen.back().target, path);
  EXPECT_EQ(seen.back().body, body);
  EXPECT_EQ(seen.back().header("content-type"), "text/${__time()}");
}

// Sends a body and a content type along with "get". Both must be dropped before the request
// reaches the pod, rather than being refused.
TEST_F(Traffic, LoadTestGetSendsNoBody) {
  size_t before = server_->seen().size();
  auto r = app_->post("/api/loadtest", std::string(R"({"namespace":"shop","pod":")") + kWeb +
                                           R"(","port":8080,"method":"get","body":"dropped",)"
                                           R"("contentType":"text/plain","durationSeconds":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = server_->seen();
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().body, "");
  EXPECT_EQ(seen.back().header("content-type"), "");
}

TEST_F(Traffic, BrowserGoneEndsTheRun) {
  // A long test whose caller hangs up: the forward and the load tool must not outlive it.
  std::string body = std::string(R"({"namespace":"shop","pod":")") + kWeb +
                     R"(","port":8080,"durationSeconds":60})";
  // A bare socket is used because httpRequest returns only with an answer or a timeout, while this
  // test has to hang up in the middle.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(app_->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "POST /api/loadtest HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(app_->port()) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the other side into an error here instead of a
  // SIGPIPE that would end the test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  int pid = app_->process().pid();
  // Two children are the forward and the load tool. Hanging up before both run would not show that
  // both are stopped.
  ASSERT_TRUE(eventually([&] { return childrenOf(pid).size() >= 2; }))
      << "the forward and the load tool run";
  ::close(fd);
  // The run is set to 60 seconds and each wait here takes about ten, so children that vanish in
  // time were stopped and did not simply finish.
  EXPECT_TRUE(eventually([&] { return childrenOf(pid).empty(); }, 100));
  EXPECT_TRUE(eventually([] { return std::filesystem::is_empty(tmp_->path()); }));
}

// Whether pid has ended (gone, or a zombie nobody reaped yet).
bool ended(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  // No closing parenthesis means the file could not be read, so the process is gone. Otherwise the
  // state follows directly: "42 (kubectl) Z 1" matches " Z ".
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

TEST_F(Traffic, ChildrenAndFoldersEndWithUs) {
  // A port forward and a running load test (its forward, the load tool, its folder),
  // then the dashboard ends: by Ctrl-C or kill (clean-up runs), killed outright (the
  // children's parent-death signal), or crashing (the crash handler).
  for (int sig : {SIGTERM, SIGINT, SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    // Each signal gets its own dashboard and temporary folder, since the dashboard does not
    // survive the round; the suite's shared one is left alone.
    App app(sim_->kubeconfig(),
            App::Options{{},
                         {{"HOME", home_->path()},
                          {"PATH", sourceDir() + "/tests/integration/stand-ins:/usr/local/bin:/usr/bin:/bin"},
                          {"TMPDIR", tmp.path()}},
                         {},
                         {}});
    // This forward stays open after the answer and is the first of the three children awaited
    // below.
    auto pf = app.post("/api/portforward",
                       std::string(R"({"namespace":"shop","pod":")") + kWeb + R"(","podPort":8080})");
    ASSERT_EQ(pf.status, 200) << pf.body;
    // The call blocks for as long as the load test runs, so it needs its own thread. It comes back
    // when the dashboard ends and the connection breaks.
    std::thread load([&] {
      app.post("/api/loadtest", std::string(R"({"namespace":"shop","pod":")") + kWeb +
                                    R"(","port":8080,"durationSeconds":60})");
    });
    const int pid = app.process().pid();
    bool running = eventually([&] {
      // Three children are the open forward, the load test's own forward and the load tool. The
      // folder must have content as well, or finding it empty later would prove nothing.
      return childrenOf(pid).size() >= 3 && !std::filesystem::is_empty(tmp.path());
    });
    // Taken before the signal, because children whose parent has died get a new one and
    // childrenOf(pid) would no longer find them.
    auto children = childrenOf(pid);
    if (running) {
      ::kill(pid, sig);
      EXPECT_TRUE(app.process().wait().has_value());
      for (int c : children) EXPECT_TRUE(eventually([&] { return ended(c); })) << "child " << c;
      // Only these two signals let the dashboard tidy up its files. After the other two, just the
      // end of the children is required.
      if (sig == SIGTERM || sig == SIGINT) {
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
      }
    } else {
      // Ends the dashboard, so that the pending load request fails and the join below can return.
      app.process().kill();
    }
    load.join();
    // Asserted only after the join, since leaving the test with a joinable thread would end the
    // test program.
    ASSERT_TRUE(running) << "the forwards and the load tool did not start";
  }
}

TEST(TrafficTools, ChildrenSeeOnlyWhatTheyNeed) {
  // Our secrets sit in the environment (from .env or the shell); the load tool and
  // kubectl get the base, their own settings, and none of ours.
  Sim sim("traffic.yaml");
  TempDir home, jm, kc, out;
  // The fake tools write the environment they were given to a file and exit with 1. Both requests
  // below therefore fail by design; what counts is the file.
  jm.write("jmeter", "#!/bin/sh\nenv > " + out.path() + "/jmeter.env\nexit 1\n", 0755);
  kc.write("kubectl", "#!/bin/sh\nenv > " + out.path() + "/kubectl.env\nexit 1\n", 0755);
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"OPENROUTER_API_KEY", "sk-model-secret"},
      {"CONTROLPLANE_ADMIN_TOKEN", "cp-admin-secret"},
      {"BRACKENFOLD_TOKEN", "history-secret"},
      {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
      {"BF_UNRELATED", "operator-setting"},
      {"JAVA_HOME", "/opt/java-test"},
  };
  auto readEnv = [](const std::string& file) {
    // A file that was never written reads as empty, which the ASSERTs below treat as a tool that
    // did not run.
    std::ifstream f(file);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  const std::string target = std::string(R"({"namespace":"shop","pod":")") + kWeb +
                             R"(","port":8080,"durationSeconds":1})";
  {
    auto env = secrets;
    env.emplace_back("HOME", home.path());
    // The folder with the fake comes first and hides an installed jmeter. The other folders supply
    // the real kubectl for the forward and env for the script.
    env.emplace_back("PATH", jm.path() + ":/usr/local/bin:/usr/bin:/bin");
    App app(sim.kubeconfig(), App::Options{{}, env, {}, {}});
    auto r = app.post("/api/loadtest", target);
    EXPECT_EQ(r.status, 500) << r.body;
    std::string seen = readEnv(out.path() + "/jmeter.env");
    // Without this check an empty file would pass every search for an absent value below.
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.find("JAVA_HOME=/opt/java-test\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
    for (const auto& [k, v] : secrets) {
      if (k != "JAVA_HOME") {
        // Searches for the value and not the name, so a setting passed on under another name is
        // caught too.
        EXPECT_EQ(seen.find(v), std::string::npos) << k << " reached jmeter";
      }
    }
  }
  {
    auto env = secrets;
    env.emplace_back("HOME", home.path());
    // Now kubectl is the fake, so the forward cannot come up and the probe answers 502.
    env.emplace_back("PATH", kc.path() + ":/usr/bin:/bin");
    App app(sim.kubeconfig(), App::Options{{}, env, {}, {}});
    auto r = app.post("/api/probe", target);
    EXPECT_EQ(r.status, 502) << r.body;
    std::string seen = readEnv(out.path() + "/kubectl.env");
    ASSERT_FALSE(seen.empty());
    // Cloud credentials stay: kubectl's exec plugins (aws eks get-token) need them.
    EXPECT_NE(seen.find("AWS_SECRET_ACCESS_KEY=aws-secret\n"), std::string::npos) << seen;
    // The simulator's file given to the dashboard must reach kubectl as KUBECONFIG, since that
    // decides which cluster is asked.
    EXPECT_NE(seen.find("KUBECONFIG=" + sim.kubeconfig() + "\n"), std::string::npos) << seen;
    // The list differs from the one for jmeter: the Java setting is now unwanted, while the cloud
    // key is checked above as present.
    for (const char* v : {"sk-model-secret", "cp-admin-secret", "history-secret",
                          "operator-setting", "/opt/java-test"}) {
      EXPECT_EQ(seen.find(v), std::string::npos) << v << " reached kubectl";
    }
  }
}

TEST(TrafficTools, MissingOrFailingTools) {
  Sim sim("traffic.yaml");
  TempDir home, bin, empty;
  // Two lines go to standard error so that the last block can show which one is reported. The
  // script names its shell by full path and so runs even when PATH holds just this folder.
  bin.write("jmeter", "#!/bin/sh\necho 'Error in NonGUIDriver' >&2\necho 'plan rejected' >&2\nexit 1\n",
            0755);
  const std::string target = std::string(R"({"namespace":"shop","pod":")") + kWeb +
                             R"(","port":8080,"durationSeconds":1})";
  {
    // PATH leads to an empty folder, so both tools are missing. The load test names JMeter first;
    // the probe does not need it and names kubectl.
    App app(sim.kubeconfig(), App::Options{{}, {{"HOME", home.path()}, {"PATH", empty.path()}}, {}, {}});
    auto r = app.post("/api/loadtest", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r),
              "JMeter not found on PATH - install JMeter 5 (it needs Java) and put its bin folder "
              "on PATH, then retry");
    r = app.post("/api/probe", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "kubectl not found on PATH - needed to reach the pod");
  }
  {
    // PATH now holds the fake jmeter alone, so the load test gets past its first check and stops
    // at the missing kubectl.
    App app(sim.kubeconfig(),
            App::Options{{}, {{"HOME", home.path()}, {"PATH", bin.path()}}, {}, {}});
    auto r = app.post("/api/loadtest", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "kubectl not found on PATH - needed to reach the pod");
  }
  {
    App app(sim.kubeconfig(), App::Options{{},
                                           {{"HOME", home.path()},
                                            {"PATH", bin.path() + ":/usr/local/bin:/usr/bin:/bin"}},
                                           {},
                                           {}});
    // Both tools are found this time and jmeter itself fails. That gives 500 instead of the 400
    // for a missing tool, with the last line of its error output as the reason.
    auto r = app.post("/api/loadtest", target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorOf(r), "jmeter failed: plan rejected");
  }
}

}  // namespace
