// brackenfold: a local web dashboard for one Kubernetes cluster.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "assistant/routes.h"
#include "core/access.h"
#include "core/audit.h"
#include "core/contexts.h"
#include "core/dotenv.h"
#include "core/flags.h"
#include "core/live_cache.h"
#include "core/routes.h"
#include "core/senders.h"
#include "core/server.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/http/keepalive.h"
#include "platform/http/secrets.h"
#include "platform/http/static_files.h"
#include "platform/proc/proc.h"

namespace {

[[noreturn]] void fatal(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// The page's address for the start-up line: a wildcard listen address names this
// machine instead.
std::string pageAuthority(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : addr.substr(colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") {
    char name[256] = {};
    host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
  }
  return host + port;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bf;
  // First, before any thread: our children and temporary folders end with us.
  proc::endChildrenWithProcess();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every connection has its own thread, and glibc would give each its own heap arena:
  // the big LIST buffers of successive requests then pile up in different arenas (the
  // peak grew by the size of a LIST with every few requests). One arena keeps the peak
  // at what a single request needs.
  mallopt(M_ARENA_MAX, 1);

  // The flag default is fixed from the real environment: .env may feed KUBECONFIG
  // (read after parsing) but not HOME's part in the default path.
  const std::string home = core::envOr("HOME");
  core::loadDotEnv(".env");
  core::loadDotEnv("../.env");

  const std::vector<core::FlagSpec> specs = {
      {"kubeconfig", home.empty() ? "" : home + "/.kube/config", "path to kubeconfig"},
      {"addr", "127.0.0.1:8088", "listen address"},
      {"allow-host", "",
       "also serve requests whose Host is `name` (a tunnel's or an ingress's; repeatable)", true},
      {"auth-token-file", "",
       "require the login token in the first line of `path` (listening beyond loopback "
       "without it generates one)"},
      {"read-only", "false",
       "refuse everything that changes the cluster, the kubeconfig or a pod", false, true},
      {"audit-log", "", "append a JSON line per action to `path` (- for standard error)"},
      {"ws-ping-interval", "30s",
       "ping open shell WebSockets this often; two unanswered pings close one"},
      {"watch", "false",
       "keep a live copy of the cluster (list once, then watch for changes) and push changes "
       "to the page, instead of listing everything on every refresh (for big clusters)",
       false, true},
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = core::parseFlags(argv[0], specs, args);
  if (flags.exitCode >= 0) {
    std::fputs(flags.output.c_str(), stderr);
    return flags.exitCode;
  }
  std::string path = flags.values["kubeconfig"];
  const std::string addr = flags.values["addr"];
  const bool readOnly = flags.values["read-only"] == "true";
  auto pingInterval = parseDuration(flags.values["ws-ping-interval"]);
  if (!pingInterval.ok() || pingInterval->count() <= 0) {
    fatal("invalid -ws-ping-interval " + quoteGo(flags.values["ws-ping-interval"]) +
          ": a positive duration such as 30s is needed\n");
  }
  // The login token: from the file, or made up when the port is reachable from
  // elsewhere. Its text never goes into an error or log line.
  std::string token;
  bool generatedToken = false;
  if (const std::string tf = flags.values["auth-token-file"]; !tf.empty()) {
    auto t = core::readTokenFile(tf);
    if (!t.ok()) fatal("auth token file error: " + t.error().text + "\n");
    token = std::move(*t);
  } else if (!core::isLoopbackListen(addr)) {
    auto t = http::randomHex(24);
    if (!t.ok()) fatal("login token error: " + t.error().text + "\n");
    token = std::move(*t);
    generatedToken = true;
  }
  std::shared_ptr<core::AuditLog> audit;
  if (const std::string al = flags.values["audit-log"]; !al.empty()) {
    auto log = core::AuditLog::open(al);
    if (!log.ok()) fatal("audit log error: " + log.error().text + "\n");
    audit = std::move(*log);
  }
  if (path.empty()) path = core::envOr("KUBECONFIG");

  // A kubeconfig file when there is one, else the in-cluster service account.
  const bool inCluster = path.empty() || !core::fileExists(path);
  auto conn = core::connect(inCluster ? std::string() : path, "");
  if (!conn.ok()) {
    const std::string& why = conn.error().text;
    switch (core::connectStep(conn.error())) {
      case core::ConnectStep::Load:
        if (inCluster) {
          fatal("no kubeconfig at " + quoteGo(path) + " and not running in a cluster: " + why +
                "\n");
        }
        [[fallthrough]];
      case core::ConnectStep::Context:
      case core::ConnectStep::Config:
        fatal("kubeconfig error: " + why + "\n");
      case core::ConnectStep::Client:
        break;
    }
    fatal("kubernetes client error: " + why + "\n");
  }
  if (inCluster) {
    std::printf("using in-cluster ServiceAccount config\n");
    path.clear();
  }
  const std::string current = conn->context;

  core::Clients clients = std::move(conn->clients);
  if (flags.values["watch"] == "true") {
    auto live = std::make_shared<core::LiveCache>(clients.k8s, clients.metrics);
    core::attachLiveCache(clients, live);
    live->start();
  }
  auto srv = app::newServer(clients, path, current);
  core::setKubeconfigWrites(!readOnly);
  assistant::setCommandAudit(audit);

  http::Mux mux;
  app::registerRoutes(*srv, mux);

  const std::string dev = core::envOr("TESSALY_DEV");
  if (!dev.empty()) {
    const std::string dir = core::devStaticDir(dev);
    std::printf("dev mode: serving frontend from disk (%s)\n", dir.c_str());
    mux.handle("/", core::noCache(http::diskFileServer(dir)));
  } else {
    auto files = core::embeddedStatic();
    bool hasIndex = false;
    for (const auto& f : files) hasIndex = hasIndex || f.path == "index.html";
    if (!hasIndex) fatal("static fs error: open static: file does not exist\n");
    mux.handle("/", core::noCache(http::embeddedFileServer(files)));
  }

  // Who may send requests: loopback Host names (plus -allow-host names) when listening
  // on loopback, no cross-site API requests, JSON bodies only as JSON.
  std::string hostWarning;
  core::SenderRules senders = core::senderRules(addr, flags.lists["allow-host"], &hostWarning);
  if (!hostWarning.empty()) std::fputs(hostWarning.c_str(), stderr);
  // Connections cost a descriptor each; use all the process may have.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  const bool loginRequired = !token.empty();
  const std::string shownToken = generatedToken ? token : std::string();
  core::AccessRules access;
  access.token = std::move(token);
  access.readOnly = readOnly;
  access.audit = audit;
  access.currentContext = [s = srv.get()] { return s->currentContext(); };
  http::setWebSocketPingInterval(
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(*pingInterval)));
  http::Server server(
      core::guardSenders(core::guardAccess([&mux](http::Request& r,
                                                  http::ResponseWriter& w) { mux.serve(r, w); },
                                           std::move(access)),
                         std::move(senders)));
  // Bound before the line below, so whoever waits for that line can connect at once.
  Status st = server.listen(addr);
  if (!st.ok()) fatal("server error: " + st.error().text + "\n");
  std::printf("brackenfold listening on http://%s\n", addr.c_str());
  if (readOnly) std::printf("read-only mode: nothing that changes the cluster runs\n");
  if (generatedToken) {
    // Shown this once: whoever reads it can log in.
    std::printf("login token generated; open http://%s/?token=%s\n",
                pageAuthority(addr).c_str(), shownToken.c_str());
  } else if (loginRequired) {
    std::printf("login required (token from -auth-token-file)\n");
  }
  std::fflush(stdout);
  st = server.serve();
  fatal("server error: " + (st.ok() ? std::string("server closed") : st.error().text) + "\n");
}
