#pragma once
// Test harness: starts the real binaries (kubesim, brackenfold) as child processes on
// free loopback ports and talks HTTP to them.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace bft {

using namespace std::chrono_literals;

std::string sourceDir();  // repository root
std::string fixture(const std::string& name);  // tests/fixtures/NAME

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// True when an executable of that name is on PATH.
bool haveTool(const std::string& name);

// Skips the current test with the reason when an outside tool it needs is absent.
#define BFT_REQUIRE_TOOL(name)                                                   \
  do {                                                                           \
    if (!::bft::haveTool(name)) GTEST_SKIP() << (name) << " is not on PATH";     \
  } while (0)

// A child process with its output collected as it arrives.
class Process {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // added/replaced entries
    std::vector<std::string> unsetEnv;
    bool clearEnv = false;  // start from an empty environment (PATH kept)
    std::string cwd;
  };
  Process(const std::string& program, const std::vector<std::string>& args, Options opts);
  Process(const std::string& program, const std::vector<std::string>& args)
      : Process(program, args, Options{}) {}
  ~Process();  // kills the child if still running

  // Waits until stdout holds a line starting with `prefix`; returns it (without "\n").
  std::optional<std::string> waitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = 20s);
  // Waits for exit; nullopt on timeout. Exit code, or 128+signal. What the child wrote
  // before exiting is in out() and err() by then.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s);
  void kill();
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  void readLoop(int fd, std::string* sink);
  std::string program_;
  int pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::optional<int> status_;
  int openPipes_ = 2;  // stdout and stderr until each reaches its end
  std::thread outT_, errT_, waitT_;
};

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  std::string error;  // transport failure
  std::string header(const std::string& lowerName) const;
};

HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::milliseconds timeout = 30s);

int freePort();
// A plain TCP connection to 127.0.0.1:port for hand-made requests (half a head, a
// WebSocket client that never answers); -1 when it cannot connect. The caller closes it.
int dialLoopback(int port);
// A listening socket on a free loopback port (written to *port); -1 on failure.
int listenLoopback(int* port);

// The JSON body of an answer; a body that does not parse fails the test and gives null.
bf::json::Value parsed(const HttpResult& r);
// The "error" text of a JSON error answer.
std::string errorOf(const HttpResult& r);

// kubesim on a free port with a fixture; writes its kubeconfig into a temp dir.
class Sim {
 public:
  explicit Sim(const std::string& fixtureName, std::vector<std::string> extraArgs = {});
  std::string kubeconfig() const { return kubeconfig_; }
  std::string url() const { return url_; }
  // Adds a fault: status 0 only delays.
  void fault(const std::string& path, int status, int delayMs = 0,
             const std::string& method = "GET", const std::string& message = {});
  void clearFaults();
  // Admin request to kubesim (no auth needed on /_sim/).
  HttpResult admin(const std::string& method, const std::string& path,
                   const std::string& body = {});
  // An authenticated API request (the kubeconfig's bearer token).
  HttpResult api(const std::string& method, const std::string& path,
                 const std::string& body = {}, const std::string& contentType = {});
  std::string token() const { return token_; }
  Process& process() { return *proc_; }
  // Ends kubesim at once, as a crash of the API server would.
  void stop();
  // Starts it again after stop(): the same port, fixture, certificates and token, so a
  // client that kept the kubeconfig reaches it as before.
  void restart();

 private:
  void launch(std::vector<std::string> args);
  TempDir dir_;
  std::string kubeconfig_, url_, token_;
  std::vector<std::string> args_;
  std::unique_ptr<Process> proc_;
};

// Sim a's kubeconfig plus a context "other" for sim b (its cluster and user renamed so
// nothing clashes), and a comment-free extra entry that must survive rewrites.
std::string mergedKubeconfig(const Sim& a, const Sim& b);

// The real brackenfold binary on a free port.
class App {
 public:
  struct Options {
    std::vector<std::string> args;  // besides -addr (and -kubeconfig when given)
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unsetEnv;
    std::string cwd;
  };
  App(const std::string& kubeconfig, Options opts);
  explicit App(const std::string& kubeconfig) : App(kubeconfig, Options{}) {}
  std::string base() const { return base_; }
  int port() const { return port_; }
  HttpResult get(const std::string& path) { return httpRequest("GET", base_ + path); }
  HttpResult post(const std::string& path, const std::string& body = {}) {
    return httpRequest("POST", base_ + path, body, {{"Content-Type", "application/json"}});
  }
  HttpResult del(const std::string& path) { return httpRequest("DELETE", base_ + path); }
  HttpResult request(const std::string& method, const std::string& path,
                     const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return httpRequest(method, base_ + path, body, headers);
  }
  Process& process() { return *proc_; }

 private:
  int port_ = 0;
  std::string base_;
  std::unique_ptr<Process> proc_;
};

// A suite sharing one kubesim on the basic fixture and one dashboard on it; faults set by
// a test are cleared after it.
class BasicClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = std::make_unique<Sim>("basic.yaml");
    app_ = std::make_unique<App>(sim_->kubeconfig());
  }
  static void TearDownTestSuite() {
    app_.reset();
    sim_.reset();
  }
  void TearDown() override { sim_->clearFaults(); }
  static inline std::unique_ptr<Sim> sim_;
  static inline std::unique_ptr<App> app_;
};

// Paths of the built binaries.
std::string appBinary();
std::string kubesimBinary();

}  // namespace bft
