/*
 * Checks how a cluster configuration is turned into connection settings, both from a kubeconfig
 * file and from a pod's service account folder. Most tests parse or load the shared text in
 * kConfig, ask restConfig for one context, and compare the host, credentials and error texts that
 * come back. The write tests go round the loop: load, change the current context, write, then load
 * again and inspect the file on disk. Tests that need real files build them in a TempDir, and the
 * in-cluster test runs on a fixture that puts the process environment back afterwards.
 */
#include "platform/kube/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bf::kube {
namespace {

namespace fs = std::filesystem;

// Reads the whole file through its stream buffer, so newlines and spaces survive. A file that
// cannot be opened gives an empty string rather than an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces any previous content. The stream is flushed and closed when the function returns, so a
// load on the next line sees the full text. The parent folder must already exist.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::trunc);
  f << text;
}

// A fresh folder that lives as long as the test's local variable, so tests running side by side
// never share files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; path_ then
    // takes its own copy of the result before t goes away.
    std::string t = (fs::temp_directory_path() / "bf-kubeconfig-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // One test takes the write bit off its folder, and entries in such a folder cannot be
    // unlinked. Adding the owner bits back first lets remove_all work. The error_code overloads
    // keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& s) const { return path_ / s; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "-----BEGIN CERTIFICATE-----\nCA\n" and friends, base64-encoded.
const char* kConfig = R"(apiVersion: v1
kind: Config
preferences: {colors: true}
current-context: dev
clusters:
- name: dev-cluster
  cluster:
    server: https://127.0.0.1:6443
    certificate-authority-data: Q0EtUEVN
    tls-server-name: api.dev.internal
    proxy-url: http://proxy.local:3128
    extensions:
    - name: vendor
      extension: {keep: me}
- name: prod-cluster
  cluster:
    server: https://10.0.0.1
    certificate-authority: certs/ca.pem
    insecure-skip-tls-verify: true
- name: empty-cluster
  cluster:
    insecure-skip-tls-verify: false
users:
- name: token-user
  user:
    token: abc123
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
- name: file-user
  user:
    tokenFile: tokens/prod
    client-certificate: certs/client.pem
    client-key: /abs/key.pem
    username: admin
    password: pw
- name: exec-user
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./bin/get-token
      args: [--cluster, dev]
      env:
      - name: REGION
        value: eu-1
      provideClusterInfo: true
      installHint: install get-token
      interactiveMode: Never
contexts:
- name: dev
  context: {cluster: dev-cluster, user: token-user, namespace: shop}
- name: prod
  context: {cluster: prod-cluster, user: file-user}
- name: tools
  context: {cluster: dev-cluster, user: exec-user}
- name: lost-cluster
  context: {cluster: nowhere, user: token-user}
- name: lost-user
  context: {cluster: dev-cluster, user: nobody}
- name: no-server
  context: {cluster: empty-cluster}
)";

// Neither context used here refers to a certificate or key file, so the base folder /etc/kube only
// has to serve as text for joining paths and need not exist.
TEST(Kubeconfig, BuildsTheClientConfigurationOfAContext) {
  auto k = Kubeconfig::parse(kConfig, "/etc/kube");
  ASSERT_TRUE(k.ok()) << k.error().text;
  EXPECT_EQ(k->currentContext(), "dev");
  // The names come back in file order, not sorted: "prod" stands before "lost-cluster".
  EXPECT_EQ(k->contextNames(), (std::vector<std::string>{"dev", "prod", "tools", "lost-cluster",
                                                         "lost-user", "no-server"}));
  EXPECT_TRUE(k->hasContext("prod"));
  EXPECT_FALSE(k->hasContext("staging"));

  // With no argument, restConfig uses current-context, which is "dev" in kConfig.
  auto dev = k->restConfig();
  ASSERT_TRUE(dev.ok()) << dev.error().text;
  EXPECT_EQ(dev->host, "https://127.0.0.1:6443");
  // The *-data fields hold base64 in the file, while the result carries the decoded text. The same
  // goes for the client certificate and key below.
  EXPECT_EQ(dev->caPem, "CA-PEM");
  EXPECT_EQ(dev->tlsServerName, "api.dev.internal");
  EXPECT_EQ(dev->proxyUrl, "http://proxy.local:3128");
  // dev-cluster does not mention insecure-skip-tls-verify, so this pins the default: verification
  // stays on.
  EXPECT_FALSE(dev->insecureSkipTLSVerify);
  EXPECT_EQ(dev->bearerToken, "abc123");
  EXPECT_EQ(dev->clientCertPem, "CERT");
  EXPECT_EQ(dev->clientKeyPem, "KEY");
  EXPECT_EQ(dev->namespace_, "shop");
  EXPECT_FALSE(dev->exec.has_value());

  auto tools = k->restConfig("tools");
  ASSERT_TRUE(tools.ok()) << tools.error().text;
  ASSERT_TRUE(tools->exec.has_value());
  // A relative command that contains a slash is joined to the base folder as plain text. The "./"
  // is kept, so "/etc/kube" and "./bin/get-token" give "/etc/kube/./bin/get-token".
  EXPECT_EQ(tools->exec->command, "/etc/kube/./bin/get-token");
  EXPECT_EQ(tools->exec->args, (std::vector<std::string>{"--cluster", "dev"}));
  ASSERT_EQ(tools->exec->env.size(), 1u);
  EXPECT_EQ(tools->exec->env[0], (std::pair<std::string, std::string>("REGION", "eu-1")));
  EXPECT_EQ(tools->exec->apiVersion, "client.authentication.k8s.io/v1beta1");
  EXPECT_TRUE(tools->exec->provideClusterInfo);
  EXPECT_EQ(tools->exec->installHint, "install get-token");
  // The tools context names no namespace, and the result falls back to "default" instead of
  // staying empty.
  EXPECT_EQ(tools->namespace_, "default");
}

// The prod context mixes relative paths with one absolute path, which covers both ways of
// resolving a reference.
TEST(Kubeconfig, ResolvesFileReferencesAgainstItsFolder) {
  TempDir d;
  fs::create_directories(d / "certs");
  fs::create_directories(d / "tokens");
  spit(d / "certs/ca.pem", "CA FROM FILE");
  spit(d / "certs/client.pem", "CLIENT CERT FROM FILE");
  std::string text = kConfig;
  // The length 12 is exactly that of "/abs/key.pem". Swapping in a path inside the temporary
  // folder keeps the reference absolute while pointing it at a file the test can create.
  text.replace(text.find("/abs/key.pem"), 12, (d / "key.pem").string());
  spit(d / "key.pem", "KEY FROM FILE");
  spit(d / "config", text);

  auto k = Kubeconfig::load((d / "config").string());
  ASSERT_TRUE(k.ok()) << k.error().text;
  // load takes the base folder from the location of the file, where parse is told it by the
  // caller.
  EXPECT_EQ(k->baseDir(), d.path().string());
  auto prod = k->restConfig("prod");
  ASSERT_TRUE(prod.ok()) << prod.error().text;
  EXPECT_EQ(prod->caPem, "CA FROM FILE");
  EXPECT_EQ(prod->clientCertPem, "CLIENT CERT FROM FILE");
  EXPECT_EQ(prod->clientKeyPem, "KEY FROM FILE");
  EXPECT_TRUE(prod->insecureSkipTLSVerify);
  // The token file is resolved to a full path but not opened here: tokens/prod is never created,
  // and restConfig still succeeds.
  EXPECT_EQ(prod->tokenFile, (d / "tokens/prod").string());
  EXPECT_EQ(prod->username, "admin");
  EXPECT_EQ(prod->password, "pw");

  // A referenced file that is missing fails the context, naming the file.
  fs::remove(d / "certs/ca.pem");
  // This is the same object that succeeded a moment ago, so the failure shows that referenced
  // files are read on each restConfig call and not kept from load.
  auto broken = k->restConfig("prod");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text.find((d / "certs/ca.pem").string()), std::string::npos)
      << broken.error().text;
}

// Errors fall into two stages: a malformed document fails in parse or load, while a bad reference
// or value inside a well-formed one only fails once restConfig needs it.
TEST(Kubeconfig, ReportsBrokenFilesAndContexts) {
  auto k = Kubeconfig::parse(kConfig, "/etc/kube");
  ASSERT_TRUE(k.ok());
  // The parse itself succeeds even though these contexts dangle. The last case names the cluster
  // instead of the context, because there the cluster entry exists but lacks a server.
  const struct {
    const char* context;
    const char* text;
  } cases[] = {
      {"staging", R"(context "staging" does not exist)"},
      {"lost-cluster", R"(context "lost-cluster": cluster "nowhere" does not exist)"},
      {"lost-user", R"(context "lost-user": user "nobody" does not exist)"},
      {"no-server", R"(cluster "empty-cluster" has no server defined)"},
  };
  for (const auto& c : cases) {
    auto r = k->restConfig(c.context);
    ASSERT_FALSE(r.ok()) << c.context;
    EXPECT_EQ(r.error().text, c.text);
  }

  auto noCurrent = Kubeconfig::parse("clusters: []\ncontexts: []\n", "/");
  ASSERT_TRUE(noCurrent.ok());
  // A missing current-context is fine until someone asks for the default context; parsing alone
  // accepts it.
  ASSERT_FALSE(noCurrent->restConfig().ok());
  EXPECT_EQ(noCurrent->restConfig().error().text, "current-context is not set");

  auto badData = Kubeconfig::parse(R"(current-context: a
contexts: [{name: a, context: {cluster: c}}]
clusters: [{name: c, cluster: {server: "https://x", certificate-authority-data: "@@@"}}]
)",
                                   "/");
  // Base64 is not checked while parsing, so this succeeds and the error surfaces in restConfig,
  // naming the offending field.
  ASSERT_TRUE(badData.ok());
  auto r = badData->restConfig();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("certificate-authority-data"), std::string::npos);

  // Three different faults: a flow list that never closes, valid YAML whose top level is a list,
  // and a contexts entry that is a map where a list is expected.
  for (const char* bad : {"clusters: [unclosed", "- just\n- a list\n", "contexts: {a: b}\n"}) {
    auto p = Kubeconfig::parse(bad, "/");
    ASSERT_FALSE(p.ok()) << bad;
    // rfind with position 0 can only match at the very start, which makes this a "starts with"
    // check that ignores the parser detail after the prefix.
    EXPECT_EQ(p.error().text.rfind("invalid kubeconfig", 0), 0u) << p.error().text;
  }

  auto missing = Kubeconfig::load("/nonexistent/kubeconfig");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open /nonexistent/kubeconfig: no such file or directory");

  TempDir d;
  spit(d / "config", "current-context: [oops\n");
  auto invalid = Kubeconfig::load((d / "config").string());
  ASSERT_FALSE(invalid.ok());
  // load puts the path in front of the message that parse gives, so the user can tell which file
  // is broken.
  EXPECT_EQ(invalid.error().text.rfind((d / "config").string() + ": invalid kubeconfig", 0), 0u)
      << invalid.error().text;

  // An empty file is an empty configuration, not an error.
  auto empty = Kubeconfig::parse("", "/");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->contextNames().empty());
}

TEST(Kubeconfig, WriteKeepsEveryEntryAndTheFilesMode) {
  TempDir d;
  auto path = d / "config";
  spit(path, kConfig);
  ::chmod(path.c_str(), 0600);

  auto k = Kubeconfig::load(path.string());
  ASSERT_TRUE(k.ok());
  // This changes only the object in memory; the file keeps "dev" until write is called.
  k->setCurrentContext("prod");
  ASSERT_TRUE(k->write(path.string()).ok());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. A file newly created under the
  // common umask 022 would show 0644, so 0600 proves that the mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto again = Kubeconfig::load(path.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->currentContext(), "prod");
  EXPECT_EQ(again->contextNames(), k->contextNames());
  std::string text = slurp(path);
  // Several of these entries, such as colors and the vendor extension, play no part in the checked
  // client settings, yet must survive a rewrite. "tokenFile: tokens/prod" also shows that paths
  // are written back relative, not as resolved.
  for (const char* kept :
       {"colors: true", "keep: me", "interactiveMode: Never", "tokenFile: tokens/prod",
        "installHint: install get-token", "kind: Config"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
  auto dev = again->restConfig("dev");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->caPem, "CA-PEM");
  // No temporary file is left behind.
  int files = 0;
  // A true result adds one, so the total counts regular files directly in the folder. A leftover
  // under any name would make it 2.
  for (const auto& e : fs::directory_iterator(d.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Kubeconfig, WriteFollowsASymlinkAndKeepsTheLink) {
  TempDir d;
  fs::create_directories(d / "real");
  spit(d / "real/config", kConfig);
  ::chmod((d / "real/config").c_str(), 0640);
  // The link and its target sit in different folders, so a write that ignored the link would leave
  // its result in the wrong one.
  fs::create_symlink(d / "real/config", d / "config");

  auto k = Kubeconfig::load((d / "config").string());
  ASSERT_TRUE(k.ok());
  k->setCurrentContext("tools");
  ASSERT_TRUE(k->write((d / "config").string()).ok());

  // Renaming a new file over the link would turn it into a regular file. Loading through
  // real/config next proves that the target received the change.
  EXPECT_TRUE(fs::is_symlink(d / "config"));
  EXPECT_EQ(Kubeconfig::load((d / "real/config").string())->currentContext(), "tools");
  struct stat st {};
  ASSERT_EQ(::stat((d / "real/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Kubeconfig, WriteRefusesAReadOnlyFileOrFolderAndChangesNothing) {
  TempDir d;
  auto path = d / "config";
  spit(path, kConfig);
  ::chmod(path.c_str(), 0444);
  // Mode 0444 still allows reading, so load succeeds and only the write is refused.
  auto k = Kubeconfig::load(path.string());
  ASSERT_TRUE(k.ok());
  k->setCurrentContext("prod");
  auto st = k->write(path.string());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("permission denied"), std::string::npos) << st.error().text;
  // The comparison covers the full text, so a truncated or partly written file would fail as well.
  EXPECT_EQ(slurp(path), kConfig);

  TempDir d2;
  auto path2 = d2 / "config";
  spit(path2, kConfig);
  ::chmod(d2.path().c_str(), 0555);
  // Here the file itself keeps its write permission and the folder is read-only at 0555, so the
  // refusal has to come from the folder.
  auto k2 = Kubeconfig::load(path2.string());
  ASSERT_TRUE(k2.ok());
  k2->setCurrentContext("prod");
  EXPECT_FALSE(k2->write(path2.string()).ok());
  EXPECT_EQ(slurp(path2), kConfig);
}

// Environment variables belong to the whole process, so a change left behind would leak into later
// tests. The old values are saved before a test and restored after it, even when an assertion ends
// the test early.
class InCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
      const char* old = std::getenv(v);
      // nullopt records "was not set", which differs from an empty value. The text is copied at
      // once because a later setenv may invalidate the pointer from getenv.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InCluster, ReadsTheServiceAccount) {
  TempDir d;
  spit(d / "token", "sa-token\n");
  spit(d / "ca.crt", "CLUSTER CA");
  spit(d / "namespace", "ops");

  // Only the host is missing while the port is set, so one absent variable is enough to fail. The
  // message still names both.
  unsetenv("KUBERNETES_SERVICE_HOST");
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  auto none = inClusterConfig(d.path().string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text,
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");

  const struct {
    const char* host;
    const char* url;
  } cases[] = {{"10.96.0.1", "https://10.96.0.1:443"}, {"fd00::1", "https://[fd00::1]:443"}};
  for (const auto& c : cases) {
    setenv("KUBERNETES_SERVICE_HOST", c.host, 1);
    auto r = inClusterConfig(d.path().string());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->host, c.url);
    // The result points at the token file instead of holding its content, whereas the CA and
    // namespace are read into it.
    EXPECT_EQ(r->tokenFile, (d / "token").string());
    EXPECT_EQ(r->caPem, "CLUSTER CA");
    EXPECT_EQ(r->namespace_, "ops");
  }

  // The host variable is still set from the last loop round, so the missing token is the only
  // reason left for failure.
  fs::remove(d / "token");
  auto noToken = inClusterConfig(d.path().string());
  ASSERT_FALSE(noToken.ok());
  EXPECT_NE(noToken.error().text.find("token"), std::string::npos);
}

}  // namespace
}  // namespace bf::kube
