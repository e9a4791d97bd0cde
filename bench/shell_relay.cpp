// Terminal path timings: keystroke echo round trip and output throughput, either
// through brackenfold's /api/shell (the page's text protocol) or straight to kubesim's
// exec (the channel protocol), so the relay's cost shows beside the floor.
//
//   bench_shell_relay app URL                      ws://127.0.0.1:PORT/api/shell?ns=..&pod=..
//   bench_shell_relay direct URL TOKEN CA_PEM_FILE  wss://.../exec?command=...&tty=true
//
// Prints one JSON line: {"echoMedianUs":..,"throughputMBs":..,"bytes":..}.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/ws_client.h"

using namespace std::chrono;

namespace {

struct Link {
  std::shared_ptr<bf::http::WebSocket> ws;
  bool direct = false;

  void type(const std::string& s) {
    bf::http::WsMessage m;
    if (direct) {
      m.binary = true;
      m.data = std::string(1, '\0') + s;
    } else {
      m.data = "0:" + s;
    }
    if (!ws->send(m).ok()) throw std::runtime_error("send failed");
  }
  // Output bytes of the next message (channel byte removed on the direct link).
  std::string next() {
    for (;;) {
      auto m = ws->receive();
      if (!m) throw std::runtime_error(m.error().text);
      if (!direct) return m->data;
      if (!m->data.empty() && m->data[0] == 1) return m->data.substr(1);
    }
  }
  // Reads until `needle` shows up; returns the bytes read.
  size_t until(const std::string& needle) {
    std::string tail;
    size_t total = 0;
    for (;;) {
      std::string d = next();
      total += d.size();
      tail += d;
      if (tail.find(needle) != std::string::npos) return total;
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_shell_relay app URL | direct URL TOKEN CA_PEM_FILE\n";
    return 2;
  }
  std::string mode = argv[1], url = argv[2];
  Link link;
  link.direct = mode == "direct";
  bf::http::Headers headers;
  bf::http::WsTlsOptions tls;
  std::vector<std::string> protocols;
  if (link.direct) {
    if (argc < 5) return 2;
    headers.set("Authorization", std::string("Bearer ") + argv[3]);
    std::ifstream f(argv[4]);
    std::stringstream ss;
    ss << f.rdbuf();
    tls.caPem = ss.str();
    protocols = {"v5.channel.k8s.io", "v4.channel.k8s.io"};
  }
  auto ctx = bf::Context::background().withTimeout(seconds(10));
  auto ws = bf::http::dialWebSocket(ctx, url, headers, protocols, tls);
  if (!ws) {
    std::cerr << ws.error().text << "\n";
    return 1;
  }
  link.ws = *ws;
  try {
    // A quiet, predictable shell: no prompt, no echo of its own beyond the terminal's.
    link.type("PS1=; echo RE$((1+1))DY\r");
    link.until("RE2DY");

    std::vector<double> us;
    for (int i = 0; i < 220; i++) {
      auto t0 = steady_clock::now();
      link.type("x");
      link.until("x");
      if (i >= 20) us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
    link.type("\x15");  // kill the line of x's
    std::sort(us.begin(), us.end());
    double median = us[us.size() / 2];

    link.type("yes | head -c 50000000; echo DO$((1+1))NE\r");
    auto t0 = steady_clock::now();
    size_t bytes = link.until("DO2NE");
    double secs = duration<double>(steady_clock::now() - t0).count();
    link.type("exit\r");
    std::printf("{\"echoMedianUs\":%.0f,\"throughputMBs\":%.1f,\"bytes\":%zu}\n", median,
                bytes / secs / 1e6, bytes);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
