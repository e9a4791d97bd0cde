// kubesim: a simulated Kubernetes API server for tests, benchmarks and the demo.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api.h"
#include "core/certs.h"
#include "core/fixture.h"
#include "core/kubeconfig_out.h"
#include "core/synthetic.h"
#include "platform/http/http.h"
#include "portforward.h"

namespace {

// Ends the process through std::exit, which does not unwind the stack, so destructors of main's
// locals do not run.
[[noreturn]] void die(const std::string& msg) {
  std::cerr << "kubesim: " << msg << "\n";
  std::exit(1);
}

const char* kUsage =
    "usage: kubesim --fixture FILE.yaml [--fixture ...] [--synthetic NS:PODS[:NODES]]\n"
    "               [--port 0] [--kubeconfig-out PATH] [--seed N]\n"
    "               [--churn RATE] [--history CHANGES] [--state-dir DIR]";

// Fixtures and synthetic specs accumulate when their flag is repeated; for the other flags the
// last value given wins.
struct Flags {
  std::vector<std::string> fixtures;
  std::vector<std::string> synthetic;
  int port = 0;
  std::string kubeconfigOut;
  uint64_t seed = 1;
  // Held as a double but parsed as a whole number from 0 to 100000, so "0.5" is refused; 0 leaves
  // churn off.
  double churn = 0;
  uint64_t history = 0;  // 0: the default window
  std::string stateDir;  // certificates and token kept across restarts
};

// Accepts a decimal number up to max and exits with the usage text otherwise. errno is cleared
// first because strtoull sets it on overflow but never resets it. Empty text needs its own check,
// since strtoull returns 0 for it with end at the terminator. So does a leading minus: "-1" would
// come back as 18446744073709551615 with no error.
uint64_t parseNumber(const std::string& flag, const std::string& v, uint64_t max) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-' || n > max) {
    die("invalid value " + v + " for " + flag + "\n" + kUsage);
  }
  return n;
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so "--state-dir=/tmp/a=b" keeps "/tmp/a=b" as its value.
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage << "\n";
      std::exit(0);
    }
    // Runs before a value is looked for, so a mistyped last flag is reported as unknown and not as
    // lacking a value. A new flag has to be added here as well as to the assignments below.
    if (a != "--fixture" && a != "--synthetic" && a != "--port" && a != "--kubeconfig-out" &&
        a != "--seed" && a != "--churn" && a != "--history" && a != "--state-dir") {
      die("unknown flag " + a + "\n" + kUsage);
    }
    if (!hasValue) {
      if (i + 1 >= argc) die("flag " + a + " needs a value\n" + kUsage);
      // Takes the next argument whatever it looks like: "--port --seed" hands "--seed" to
      // parseNumber, which rejects it.
      value = argv[++i];
    }
    if (a == "--fixture") f.fixtures.push_back(value);
    if (a == "--synthetic") f.synthetic.push_back(value);
    if (a == "--port") f.port = static_cast<int>(parseNumber(a, value, 65535));
    if (a == "--kubeconfig-out") f.kubeconfigOut = value;
    if (a == "--seed") f.seed = parseNumber(a, value, UINT64_MAX);
    if (a == "--churn") f.churn = static_cast<double>(parseNumber(a, value, 100000));
    if (a == "--history") f.history = parseNumber(a, value, 10'000'000);
    if (a == "--state-dir") f.stateDir = value;
  }
  if (f.fixtures.empty() && f.synthetic.empty()) die(std::string("nothing to serve\n") + kUsage);
  return f;
}

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string, which
// callers must check for themselves.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The certificates and token of an earlier run kept in dir, or new ones stored there: a
// kubesim restarted with the same dir (and port) is the same server to its clients, as an
// API server that restarts keeps its certificates.
void keepIdentity(const std::string& dir, bf::kubesim::Pki& pki, std::string& token) {
  using bf::kubesim::writeFileAtomic;
  // The pointers lead into the caller's pki and token, so this one table drives both loading and
  // saving.
  const std::pair<const char*, std::string*> files[] = {
      {"ca.crt", &pki.caCertPem},        {"server.crt", &pki.serverCertPem},
      {"server.key", &pki.serverKeyPem}, {"client.crt", &pki.clientCertPem},
      {"client.key", &pki.clientKeyPem}, {"token", &token}};
  // Texts are collected here first, so an incomplete set changes nothing in pki or token. If
  // server.key is missing, the loop stops with 2 of 6 read, and the newly generated values are
  // then written over all six files.
  std::vector<std::string> read;
  for (const auto& [name, field] : files) {
    auto text = readWhole(dir + "/" + name);
    if (!text || text->empty()) break;
    read.push_back(*text);
  }
  if (read.size() == std::size(files)) {
    for (size_t i = 0; i < read.size(); i++) *files[i].second = read[i];
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) die("state dir " + dir + ": " + ec.message());
  for (const auto& [name, field] : files) {
    if (auto st = writeFileAtomic(dir + "/" + name, *field); !st) die(st.error().text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bf;
  // Without this, writing to a connection the peer has closed would kill the whole server; now the
  // write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  Flags flags = parseFlags(argc, argv);
  kubesim::ApiServer api(flags.seed, static_cast<int64_t>(std::time(nullptr)));
  for (const auto& path : flags.fixtures) {
    auto fx = kubesim::loadFixture(path);
    if (!fx) die(fx.error().text);
    if (auto st = api.addFixture(std::move(*fx)); !st) die(path + ": " + st.error().text);
  }
  for (const auto& text : flags.synthetic) {
    auto spec = kubesim::parseSyntheticSpec(text);
    if (!spec) die(spec.error().text);
    auto added = api.addObjects(kubesim::generateCluster(*spec, flags.seed));
    if (!added) die("synthetic cluster: " + added.error().text);
  }

  auto pki = kubesim::generatePki();
  if (!pki) die(pki.error().text);
  auto token = kubesim::randomHex(24);
  if (!token) die(token.error().text);
  // May replace the generated values in place, so it has to come before the token, the TLS options
  // and the kubeconfig use them.
  if (!flags.stateDir.empty()) keepIdentity(flags.stateDir, *pki, *token);
  api.setToken(*token);

  // Pod ports mapped to "app" lead to this small web app on a loopback port of its own.
  http::Server app([](http::Request& r, http::ResponseWriter& w) { kubesim::serveDemoApp(r, w); });
  // Port 0 lets the system pick a free port, so app.port() is read only after listen has
  // succeeded.
  if (auto st = app.listen("127.0.0.1:0"); !st) die("listen (app): " + st.error().text);
  api.setAppAddress("127.0.0.1:" + std::to_string(app.port()));
  std::thread appThread([&app] { (void)app.serve(); });
  appThread.detach();
  // Port forwarding is hooked up by hand here, whereas exec registers itself through a static
  // initializer in exec_pty.cpp.
  kubesim::setPortForwardHandler(&kubesim::servePortForward);

  http::ServerOptions opts;
  opts.tls = http::TlsConfig{pki->serverCertPem, pki->serverKeyPem, pki->caCertPem};
  http::Server server([&api](http::Request& r, http::ResponseWriter& w) { api.handle(r, w); },
                      opts);
  // With the default --port 0 the real port is known only from here on, which is why the API
  // address and the kubeconfig are set afterwards.
  if (auto st = server.listen("127.0.0.1:" + std::to_string(flags.port)); !st) {
    die("listen: " + st.error().text);
  }
  std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  api.setAddress(hostPort);
  if (!flags.kubeconfigOut.empty()) {
    auto st = kubesim::writeFileAtomic(
        flags.kubeconfigOut, kubesim::kubeconfigYaml("https://" + hostPort, *pki, *token));
    if (!st) die(st.error().text);
  }
  if (flags.history > 0) api.setHistoryLimit(flags.history);
  // Churn starts once the server is up, so the first LIST already sees it moving.
  if (flags.churn > 0) api.setChurn(flags.churn);
  std::printf("kubesim listening on https://%s\n", hostPort.c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a parent process waiting for
  // this line might not see it while serve runs. The kubeconfig is already written by then.
  std::fflush(stdout);
  auto st = server.serve();
  if (!st) die("serve: " + st.error().text);
  return 0;
}
