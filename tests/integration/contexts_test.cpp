// Kubeconfig contexts end to end: listing, switching the running server between two
// simulated clusters, and the rewrite of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <fstream>

#include "support/harness.h"

using namespace bft;

namespace {

// Checks that switching contexts changes three things together: the cluster a running server talks
// to, the current context it reports, and the current-context stored in the kubeconfig. Two
// simulators are shared by the suite and differ by one namespace, which tells the tests who
// answered. Each test gets its own merged kubeconfig and its own server, and reads the file back
// through this helper, independently of what the server says.
std::string fileCurrentContext(const std::string& path) {
  return YAML::LoadFile(path)["current-context"].as<std::string>();
}

class ContextsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = std::make_unique<Sim>("basic.yaml");
    b_ = std::make_unique<Sim>("basic.yaml");
    // Only cluster B has this namespace: it shows which cluster answered.
    b_->admin("POST", "/_sim/objects",
              R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"only-in-b"}})");
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
  }
  // The tests switch contexts, append broken YAML and change the file's mode, so file and server
  // are made anew each time. The 0600 mode is what the switch test later expects to find
  // unchanged.
  void SetUp() override {
    path_ = dir_.write("config", mergedKubeconfig(*a_, *b_), 0600);
    app_ = std::make_unique<App>(path_);
  }

  static inline std::unique_ptr<Sim> a_;
  static inline std::unique_ptr<Sim> b_;
  // Members are destroyed in reverse order of declaration, so app_ goes before dir_ and the server
  // has stopped by the time its kubeconfig directory is removed.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<App> app_;
};

}  // namespace

TEST_F(ContextsTest, ListAndMethods) {
  auto r = app_->get("/api/contexts");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"contexts":["other","sim","sim-cert"],"current":"sim"})"
                    "\n");

  r = app_->post("/api/contexts", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"error":"GET required"})"
                    "\n");
  r = app_->get("/api/contexts/switch");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"error":"POST required"})"
                    "\n");

  // The file is read afresh on every listing.
  std::ofstream(path_, std::ios::app) << "contexts: [oops\n";
  r = app_->get("/api/contexts");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(R"({"error":"load kubeconfig: )"), std::string::npos) << r.body;
}

TEST_F(ContextsTest, SwitchMovesLaterRequestsToTheOtherCluster) {
  auto ns = app_->get("/api/namespaces");
  EXPECT_EQ(ns.body.find("only-in-b"), std::string::npos);

  auto r = app_->post("/api/contexts/switch", R"({"context":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"current":"other","status":"switched"})"
                    "\n");
  ns = app_->get("/api/namespaces");
  EXPECT_EQ(ns.status, 200);
  EXPECT_NE(ns.body.find("only-in-b"), std::string::npos) << ns.body;
  EXPECT_EQ(app_->get("/api/contexts").body,
            R"({"contexts":["other","sim","sim-cert"],"current":"other"})"
            "\n");

  // The file names the new context, keeps every entry and its mode.
  EXPECT_EQ(fileCurrentContext(path_), "other");
  YAML::Node cfg = YAML::LoadFile(path_);
  // sim and sim-cert lead to the same cluster with different users, and other leads to the second
  // one: three contexts and three users, but only two clusters.
  EXPECT_EQ(cfg["contexts"].size(), 3u);
  EXPECT_EQ(cfg["users"].size(), 3u);
  EXPECT_EQ(cfg["clusters"].size(), 2u);
  EXPECT_EQ(cfg["preferences"]["keep-me"].as<std::string>(), "yes");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds and keeps the permission bits with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Client certificates work as well as tokens; switching to the current one is fine.
  for (const char* name : {"sim-cert", "sim-cert"}) {
    r = app_->post("/api/contexts/switch", std::string(R"({"context":")") + name + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"current":"sim-cert","status":"switched"})"
                      "\n");
    ns = app_->get("/api/namespaces");
    EXPECT_EQ(ns.status, 200) << ns.body;
    EXPECT_EQ(ns.body.find("only-in-b"), std::string::npos);
  }
  EXPECT_EQ(fileCurrentContext(path_), "sim-cert");
}

TEST_F(ContextsTest, RefusedSwitches) {
  struct Case {
    const char* body;
    int status;
    std::string error;  // a prefix
  } cases[] = {
      {"not json", 400, "bad body: "},
      {"{}", 400, "context required"},
      {R"({"context":""})", 400, "context required"},
      {R"({"context":"nope"})", 404, "context not found: nope"},
  };
  for (const auto& c : cases) {
    auto r = app_->post("/api/contexts/switch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.body.rfind(R"({"error":")" + c.error, 0), 0u) << c.body << " " << r.body;
  }
  // After all four refusals both the file and the server must still be on sim; a switch that
  // changed one before checking the name would show here.
  EXPECT_EQ(fileCurrentContext(path_), "sim");
  EXPECT_EQ(app_->get("/api/contexts").body,
            R"({"contexts":["other","sim","sim-cert"],"current":"sim"})"
            "\n");
}

TEST_F(ContextsTest, ReadOnlyKubeconfigSwitchesWithAWarning) {
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  // The switch itself succeeds, so the status is 200 and the failed save is reported only in the
  // extra warning field.
  auto r = app_->post("/api/contexts/switch", R"({"context":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind(R"({"current":"other","status":"switched","warning":"context switched )"
                         R"(in memory but failed to persist to kubeconfig: )",
                         0),
            0u)
      << r.body;
  // The server uses the new context; the file still names the old one.
  EXPECT_EQ(fileCurrentContext(path_), "sim");
  // The names come from the file, but "current" comes from the running server: the file still says
  // sim while the listing says other.
  EXPECT_EQ(app_->get("/api/contexts").body,
            R"({"contexts":["other","sim","sim-cert"],"current":"other"})"
            "\n");
  EXPECT_NE(app_->get("/api/namespaces").body.find("only-in-b"), std::string::npos);
}
