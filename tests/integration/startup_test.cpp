// Start-up messages, exit statuses and the static front end, on the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/harness.h"

using namespace bft;

namespace {

// Runs the binary to completion with a clean slate: no kubeconfig variables, no
// in-cluster variables, HOME pointing at `home`.
struct Run {
  int code = -1;
  std::string out, err;
};

Run runApp(const std::vector<std::string>& args, const std::string& home,
           std::vector<std::pair<std::string, std::string>> env = {},
           const std::string& cwd = {}) {
  Process::Options o;
  o.unsetEnv = {"KUBECONFIG",         "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT",
                 "TESSALY_DEV",        "BRACKENFOLD_SERVER",      "BRACKENFOLD_TOKEN"};
  o.env = std::move(env);
  o.env.emplace_back("HOME", home);
  o.cwd = cwd;
  Process p(appBinary(), args, o);
  Run r;
  auto code = p.wait(30s);
  if (!code) {
    p.kill();
    r.code = -1;
  } else {
    r.code = *code;
  }
  r.out = p.out();
  r.err = p.err();
  return r;
}

const char kNotInCluster[] =
    "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
    "KUBERNETES_SERVICE_PORT must be defined";

}  // namespace

TEST(Startup, NoKubeconfigOutsideClusterFails) {
  TempDir home;
  auto r = runApp({}, home.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no kubeconfig at \"" + home.path() + "/.kube/config\" and not running in a "
                   "cluster: " + kNotInCluster + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(Startup, DirectoryAsKubeconfigIsTreatedAsMissing) {
  TempDir home;
  auto r = runApp({"-kubeconfig", home.path()}, home.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no kubeconfig at \"" + home.path() +
                       "\" and not running in a cluster: " + kNotInCluster + "\n");
}

TEST(Startup, BrokenKubeconfigIsFatal) {
  TempDir home;
  std::string kc = home.write("kc", "apiVersion: v1\nclusters: [\n  - {{{{ not yaml");
  auto r = runApp({"-kubeconfig", kc}, home.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("kubeconfig error: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // A valid file whose current context names nothing usable is fatal the same way.
  kc = home.write("kc2", "apiVersion: v1\nkind: Config\ncurrent-context: gone\n");
  r = runApp({"-kubeconfig", kc}, home.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("kubeconfig error: ", 0), 0u) << r.err;
}

TEST(Startup, HelpAndUnknownFlag) {
  TempDir home;
  auto r = runApp({"-h"}, home.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("-addr string"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("listen address (default \"127.0.0.1:8088\")"), std::string::npos);
  EXPECT_NE(r.err.find("path to kubeconfig"), std::string::npos);
  r = runApp({"-nope"}, home.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nope\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("-kubeconfig string"), std::string::npos);
}

TEST(Startup, ServerErrorWithoutBannerWhenPortTaken) {
  Sim sim("basic.yaml");
  TempDir home;
  // Hold a port with a listening socket of our own.
  App holder(sim.kubeconfig());
  auto addr = "127.0.0.1:" + std::to_string(holder.port());
  auto r = runApp({"-kubeconfig", sim.kubeconfig(), "-addr", addr}, home.path());
  EXPECT_EQ(r.code, 1);
  // The usage-history line (not configured here) only: the banner follows a successful
  // bind, so a script waiting for it is never told of a port it cannot reach.
  EXPECT_EQ(r.out,
            "history: no account session - rightsizing history disabled (sign in to enable)\n");
  EXPECT_EQ(r.err.rfind("server error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

TEST(Startup, KubeconfigResolutionOrder) {
  Sim sim("basic.yaml");
  TempDir home;
  std::string broken = home.write("broken", "this: [is not");
  // HOME's default wins over KUBECONFIG.
  home.write(".kube/config", readFile(sim.kubeconfig()), 0600);
  {
    App::Options o;
    o.env = {{"HOME", home.path()}, {"KUBECONFIG", broken}};
    App app("", o);
    EXPECT_EQ(app.get("/api/pods").status, 200);
  }
  // An explicitly empty -kubeconfig falls back to KUBECONFIG.
  {
    TempDir other;
    App::Options o;
    o.env = {{"HOME", other.path()}, {"KUBECONFIG", sim.kubeconfig()}};
    o.args = {"-kubeconfig="};
    App app("", o);
    EXPECT_EQ(app.get("/api/pods").status, 200);
  }
  // KUBECONFIG may come from a .env file in the working directory; a variable already
  // set, even empty, is not overridden.
  {
    TempDir cwd;
    cwd.write(".env", "# comment\nKUBECONFIG = \"" + sim.kubeconfig() + "\"\nEMPTY=x\n");
    App::Options o;
    o.unsetEnv = {"KUBECONFIG", "HOME"};
    o.cwd = cwd.path();
    App app("", o);
    EXPECT_EQ(app.get("/api/pods").status, 200);
  }
}

TEST(Startup, InClusterFromServiceAccount) {
  const std::string sa = "/var/run/secrets/kubernetes.io/serviceaccount";
  if (geteuid() != 0 || std::filesystem::exists(sa)) {
    GTEST_SKIP() << "needs root and no real service account";
  }
  Sim sim("basic.yaml");
  // The simulated cluster's CA and token stand in for the mounted service account.
  std::string kc = readFile(sim.kubeconfig());
  std::filesystem::create_directories(sa);
  struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all("/var/run/secrets/kubernetes.io"); }
  } cleanup;
  {
    auto start = kc.find("certificate-authority-data: ");
    ASSERT_NE(start, std::string::npos);
    start += std::string("certificate-authority-data: ").size();
    std::string b64 = kc.substr(start, kc.find('\n', start) - start);
    TempDir t;
    t.write("ca.b64", b64);
    ASSERT_EQ(std::system(("base64 -d " + t.file("ca.b64") + " > " + sa + "/ca.crt").c_str()), 0);
    std::ofstream(sa + "/token") << sim.token();
  }
  auto port = sim.url().substr(sim.url().rfind(':') + 1);
  TempDir home;
  App::Options o;
  o.env = {{"HOME", home.path()}, {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
           {"KUBERNETES_SERVICE_PORT", port}};
  o.unsetEnv = {"KUBECONFIG"};
  App app("", o);
  EXPECT_EQ(app.process().out().rfind("using in-cluster ServiceAccount config\n", 0), 0u);
  EXPECT_EQ(app.get("/api/pods").status, 200);
}

TEST(StaticFiles, EmbeddedFrontEnd) {
  Sim sim("basic.yaml");
  App app(sim.kubeconfig());
  auto r = app.get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
  auto lm = r.header("last-modified");
  ASSERT_FALSE(lm.empty());
  auto r304 = app.request("GET", "/", {}, {{"If-Modified-Since", lm}});
  EXPECT_EQ(r304.status, 304);
  EXPECT_EQ(r304.header("cache-control"), "no-store, no-cache, must-revalidate");
  auto js = app.get("/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  auto missing = app.get("/nope.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("cache-control"), "");
  EXPECT_EQ(app.get("/api/unknown").status, 404);
  // API answers carry no caching header.
  EXPECT_EQ(app.get("/api/pods").header("cache-control"), "");
}

TEST(StaticFiles, DevModeServesFromDiskInsideItsDirectory) {
  Sim sim("basic.yaml");
  TempDir dir;
  dir.write("web/index.html", "<p>dev</p>");
  dir.write("secret.txt", "outside");
  ::symlink(dir.file("secret.txt").c_str(), dir.file("web/link.txt").c_str());
  App::Options o;
  o.env = {{"TESSALY_DEV", dir.file("web")}};
  App app(sim.kubeconfig(), o);
  EXPECT_NE(app.process().out().find("dev mode: serving frontend from disk (" + dir.file("web") +
                                     ")\n"),
            std::string::npos);
  auto r = app.get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>dev</p>");
  EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
  // Read afresh on every request.
  dir.write("web/index.html", "<p>changed</p>");
  EXPECT_EQ(app.get("/").body, "<p>changed</p>");
  // Dot segments are cleaned (a redirect to the clean path inside the folder); nothing
  // outside the folder is ever served, whether reached by dots or by a symlink.
  for (const char* p : {"/../secret.txt", "/%2e%2e/secret.txt", "/link.txt", "/secret.txt"}) {
    auto got = app.get(p);
    EXPECT_NE(got.status, 200) << p;
    EXPECT_EQ(got.body.find("outside"), std::string::npos) << p;
  }
  EXPECT_EQ(app.get("/link.txt").status, 404);
}

TEST(StaticFiles, DevModeValueOneMeansStaticUnderWorkingDir) {
  Sim sim("basic.yaml");
  for (const char* v : {"1", "true", "True"}) {
    TempDir cwd;
    std::string dirName = std::string(v) == "True" ? "True" : "static";
    cwd.write(dirName + "/index.html", "ok-" + std::string(v));
    App::Options o;
    o.env = {{"TESSALY_DEV", v}};
    o.cwd = cwd.path();
    App app(sim.kubeconfig(), o);
    EXPECT_NE(app.process().out().find("(" + dirName + ")"), std::string::npos) << v;
    EXPECT_EQ(app.get("/").body, "ok-" + std::string(v));
  }
}
