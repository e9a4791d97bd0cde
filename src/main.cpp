// brackenfold: a local web dashboard for one Kubernetes cluster.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/dotenv.h"
#include "core/flags.h"
#include "core/routes.h"
#include "core/senders.h"
#include "core/server.h"
#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/http/static_files.h"
#include "platform/kube/api.h"
#include "platform/kube/kubeconfig.h"
#include "platform/proc/proc.h"

namespace {

[[noreturn]] void fatal(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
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
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = core::parseFlags(argv[0], specs, args);
  if (flags.exitCode >= 0) {
    std::fputs(flags.output.c_str(), stderr);
    return flags.exitCode;
  }
  std::string path = flags.values["kubeconfig"];
  const std::string addr = flags.values["addr"];
  if (path.empty()) path = core::envOr("KUBECONFIG");

  std::shared_ptr<kube::RestConfig> cfg;
  if (!path.empty() && core::fileExists(path)) {
    auto kc = kube::Kubeconfig::load(path);
    if (!kc.ok()) fatal("kubeconfig error: " + kc.error().text + "\n");
    auto rc = kc->restConfig();
    if (!rc.ok()) fatal("kubeconfig error: " + rc.error().text + "\n");
    cfg = std::make_shared<kube::RestConfig>(std::move(*rc));
  } else {
    auto rc = kube::inClusterConfig();
    if (!rc.ok()) {
      fatal("no kubeconfig at " + quoteGo(path) + " and not running in a cluster: " +
            rc.error().text + "\n");
    }
    std::printf("using in-cluster ServiceAccount config\n");
    cfg = std::make_shared<kube::RestConfig>(std::move(*rc));
    path.clear();
  }

  auto k8s = kube::Client::create(*cfg);
  if (!k8s.ok()) fatal("kubernetes client error: " + k8s.error().text + "\n");
  // One transport for both clients: credentials (an exec plugin's above all) are fetched
  // once and shared.
  Result<std::shared_ptr<kube::MetricsClient>> metrics = kube::MetricsClient::fromClient(**k8s);
  if (!metrics.ok()) fatal("metrics client error: " + metrics.error().text + "\n");

  std::string current;
  if (!path.empty()) {
    if (auto kc = kube::Kubeconfig::load(path); kc.ok()) current = kc->currentContext();
  }

  auto srv = app::newServer(core::Clients{*k8s, *metrics, cfg}, path, current);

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

  std::printf("brackenfold listening on http://%s\n", addr.c_str());
  std::fflush(stdout);
  http::Server server(core::guardSenders(
      [&mux](http::Request& r, http::ResponseWriter& w) { mux.serve(r, w); }, std::move(senders)));
  Status st = server.listen(addr);
  if (st.ok()) st = server.serve();
  fatal("server error: " + (st.ok() ? std::string("server closed") : st.error().text) + "\n");
}
