// Context listing and switching on real kubeconfig files (no cluster is contacted:
// building clients does not connect).
#include "core/contexts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kube/api.h"
#include "platform/kube/kubeconfig.h"

using namespace bf;
namespace fs = std::filesystem;

namespace {

// The two clusters differ in port, so the host in a client's config tells which context is in use.
// "broken" names a cluster that is not defined, "Zed" shows how capitals sort, and the extension
// is there to reveal whether a rewrite loses parts that switching has no use for.
const char kConfig[] = R"(apiVersion: v1
kind: Config
preferences: {}
current-context: alpha
clusters:
- name: one
  cluster:
    server: https://127.0.0.1:1
    insecure-skip-tls-verify: true
- name: two
  cluster:
    server: https://127.0.0.1:2
    insecure-skip-tls-verify: true
users:
- name: u
  user:
    token: abc
contexts:
- name: alpha
  context: {cluster: one, user: u, namespace: default}
- name: beta
  context: {cluster: two, user: u}
- name: Zed
  context: {cluster: two, user: u}
- name: broken
  context: {cluster: missing, user: u}
extensions:
- name: keep-me-extension
  extension: {note: keep-me}
)";

std::string readAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test its own directory with a fresh config file, and a server already started on that
// file with context alpha.
class Contexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/bf-contexts-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/config";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its mode is changed and it is loaded. The mode set next is an unusual one, so a
    // rewrite that fell back to a default would be noticed.
    std::ofstream(path_) << kConfig;
    ::chmod(path_.c_str(), 0640);
    startOn(path_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Takes the same path as a start of the program would need: load the file, derive the config of
  // its current context, then build clients from it. It returns void because ASSERT leaves the
  // function by a plain return.
  void startOn(const std::string& path) {
    auto kc = kube::Kubeconfig::load(path);
    ASSERT_TRUE(kc.ok()) << kc.error().text;
    auto cfg = kc->restConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().text;
    srv_.cluster.reset(core::Clients{*kube::Client::create(*cfg), *kube::MetricsClient::create(*cfg),
                                     std::make_shared<const kube::RestConfig>(*cfg)},
                       path, kc->currentContext());
  }

  // The server keeps its clients and context but reads another file.
  void usePath(const std::string& path) {
    srv_.cluster.reset(srv_.clients(), path, srv_.currentContext());
  }

  // Reads the file afresh, so it reports what is on disk and not what the server believes. A load
  // failure comes back as text, which makes a failed comparison print its cause.
  std::string fileCurrent() {
    auto kc = kube::Kubeconfig::load(path_);
    return kc.ok() ? kc->currentContext() : "<unloadable: " + kc.error().text + ">";
  }

  std::string dir_, path_;
  core::Server srv_;
};

}  // namespace

TEST_F(Contexts, ListingIsSortedAndPrefersTheServersContext) {
  auto list = core::listContexts(path_, "");
  ASSERT_TRUE(list.ok()) << list.error().text;
  // The order is by byte value, so the capital in "Zed" puts it before "alpha".
  EXPECT_EQ(list->contexts, (std::vector<std::string>{"Zed", "alpha", "beta", "broken"}));
  EXPECT_EQ(list->current, "alpha");  // the file's, since the server has none
  // A context name passed in wins over the one in the file, which still says alpha.
  EXPECT_EQ(core::listContexts(path_, "beta")->current, "beta");

  // An empty path stands for running without a kubeconfig. That is an empty listing, not an error,
  // unlike the missing file below.
  auto inCluster = core::listContexts("", "");
  ASSERT_TRUE(inCluster.ok());
  EXPECT_TRUE(inCluster->contexts.empty());
  EXPECT_EQ(inCluster->current, "");

  auto missing = core::listContexts(dir_ + "/nope", "");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the text is left open, as it depends on the system.
  EXPECT_EQ(missing.error().text.rfind("load kubeconfig: ", 0), 0u) << missing.error().text;
}

TEST_F(Contexts, RefusedSwitchesChangeNothing) {
  // Faults in the request body give 400 and an unknown name 404. A context that exists but cannot
  // be turned into a config gives 500.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"not JSON", "context=beta", 400, "bad body: *"},
      {"not an object", "[1]", 400, "bad body: *"},
      {"context not text", R"({"context": 5})", 400, "bad body: *"},
      {"empty object", "{}", 400, "context required"},
      {"empty name", R"({"context": ""})", 400, "context required"},
      {"unknown context", R"({"context": "gamma"})", 404, "context not found: gamma"},
      {"context naming a missing cluster", R"({"context": "broken"})", 500, "build config: *"},
  };
  const auto before = readAll(path_);
  // Kept to compare identity: a refused switch must leave the very same client in place, not an
  // equal new one.
  const auto k8sBefore = srv_.clients().k8s;
  for (const auto& c : cases) {
    const auto reply = core::switchContext(srv_, c.body);
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error().code, c.status) << c.what;
    const std::string err = reply.error().text;
    std::string want = c.error;
    if (!want.empty() && want.back() == '*') {
      // The star is only a marker and is removed before comparing. The size check then demands
      // some text after the prefix.
      want.pop_back();
      EXPECT_EQ(err.rfind(want, 0), 0u) << c.what << ": " << err;
      EXPECT_GT(err.size(), want.size()) << c.what << ": the decoder's message is missing";
    } else {
      EXPECT_EQ(err, want) << c.what;
    }
    EXPECT_EQ(srv_.currentContext(), "alpha") << c.what;
    EXPECT_EQ(srv_.clients().k8s, k8sBefore) << c.what;
  }
  // Checked once after the loop, since a write by one of the refused requests would still show
  // here.
  EXPECT_EQ(readAll(path_), before);

  // In-cluster: no file to switch in.
  usePath("");
  // A valid request, so the refusal can come only from the empty path.
  auto reply = core::switchContext(srv_, R"({"context": "beta"})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, 400);
  EXPECT_EQ(reply.error().text, "no kubeconfig file loaded - cannot switch contexts");

  // A file that became unreadable.
  usePath(dir_ + "/gone");
  reply = core::switchContext(srv_, R"({"context": "beta"})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, 500);
  EXPECT_EQ(reply.error().text.rfind("load kubeconfig: ", 0), 0u);
}

TEST_F(Contexts, SwitchRebuildsClientsAndRewritesTheFile) {
  const auto oldK8s = srv_.clients().k8s;
  // The unknown key "extra" must be ignored, not refused.
  auto reply = core::switchContext(srv_, R"({"context": "beta", "extra": true})");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->dump(), R"({"current":"beta","status":"switched"})");
  EXPECT_EQ(srv_.currentContext(), "beta");
  EXPECT_NE(srv_.clients().k8s, oldK8s);
  EXPECT_EQ(srv_.clients().restCfg->host, "https://127.0.0.1:2");
  EXPECT_EQ(core::listContexts(path_, srv_.currentContext())->current, "beta");

  // The whole file survives apart from the current context, and keeps its mode.
  EXPECT_EQ(fileCurrent(), "beta");
  auto kc = kube::Kubeconfig::load(path_);
  ASSERT_TRUE(kc.ok());
  // Loaded directly, the names come in the order of the file, while the listing sorts them. This
  // also shows that the rewrite did not reorder the contexts.
  EXPECT_EQ(kc->contextNames(), (std::vector<std::string>{"alpha", "beta", "Zed", "broken"}));
  EXPECT_EQ(kc->restConfig("alpha")->host, "https://127.0.0.1:1");
  EXPECT_NE(readAll(path_).find("keep-me"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temp file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Switching to the context already in use rebuilds the clients all the same.
  const auto betaK8s = srv_.clients().k8s;
  reply = core::switchContext(srv_, R"({"context": "beta"})");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ((*reply)["status"].asString(), "switched");
  EXPECT_NE(srv_.clients().k8s, betaK8s);
}

TEST_F(Contexts, SwitchThroughASymlinkUpdatesTheTarget) {
  const std::string link = dir_ + "/link";
  // The server is given the link, while fileCurrent() reads the real file. Replacing the link
  // itself with a new file would therefore fail both checks at the end.
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  usePath(link);
  auto reply = core::switchContext(srv_, R"({"context": "Zed"})");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fileCurrent(), "Zed");
}

TEST_F(Contexts, ReadOnlyFileSwitchesWithAWarning) {
  // The directory stays writable, so putting a new file in place of this one would still be
  // possible. The expected warning means the file's own mode is respected.
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  const auto before = readAll(path_);
  auto reply = core::switchContext(srv_, R"({"context": "beta"})");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ((*reply)["current"].asString(), "beta");
  EXPECT_EQ((*reply)["status"].asString(), "switched");
  EXPECT_EQ((*reply)["warning"].asString().rfind(
                "context switched in memory but failed to persist to kubeconfig: ", 0),
            0u)
      << reply->dump();
  // The switch counts as done although it could not be saved, so server and file now disagree.
  EXPECT_EQ(srv_.currentContext(), "beta");
  EXPECT_EQ(readAll(path_), before);
  // The listing reports what the server really uses.
  EXPECT_EQ(core::listContexts(path_, srv_.currentContext())->current, "beta");
}

TEST_F(Contexts, ConcurrentSwitchesLeaveFileAndServerAgreeing) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([this, i] {
      // Even threads ask for Zed and odd ones for beta, making 40 switches that keep pulling in
      // opposite directions.
      const char* name = (i % 2) ? "beta" : "Zed";
      for (int k = 0; k < 5; ++k) {
        const auto reply = core::switchContext(srv_, std::string(R"({"context":")") + name + "\"}");
        EXPECT_TRUE(reply.ok()) << reply.error().text;
      }
    });
  }
  for (auto& t : ts) t.join();
  // Which context wins depends on timing, so only agreement is checked. If the file and the server
  // were updated in separate steps without a common lock, they could end on different names.
  EXPECT_EQ(fileCurrent(), srv_.currentContext());
  auto kc = kube::Kubeconfig::load(path_);
  ASSERT_TRUE(kc.ok()) << kc.error().text;
  // Shows that overlapping rewrites left a complete file with its four contexts.
  EXPECT_EQ(kc->contextNames().size(), 4u);
}
