// The floor for the pod list: fetch one LIST answer and parse the whole document,
// nothing else. Prints the median wall time of N runs in milliseconds and the body size.
// Usage: bench_list_floor KUBECONFIG PATH RUNS
#include <simdjson.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/client/client.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s KUBECONFIG PATH RUNS\n", argv[0]);
    return 2;
  }
  YAML::Node kc = YAML::LoadFile(argv[1]);
  std::string server = kc["clusters"][0]["cluster"]["server"].as<std::string>();
  std::string token;
  for (const auto& u : kc["users"]) {
    if (u["user"]["token"]) token = u["user"]["token"].as<std::string>();
  }
  int runs = std::stoi(argv[3]);
  bf::client::HttpClient http;
  bf::client::Request req;
  req.url = server + argv[2];
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  req.tls.insecureSkipVerify = true;
  req.proxy = "-";
  simdjson::dom::parser parser;
  std::vector<double> ms;
  size_t bytes = 0, items = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = http.perform(bf::Context::background(), req);
    if (!r.ok() || r->status != 200) {
      std::fprintf(stderr, "fetch failed\n");
      return 1;
    }
    simdjson::dom::element doc;
    if (parser.parse(r->body).get(doc)) {
      std::fprintf(stderr, "parse failed\n");
      return 1;
    }
    simdjson::dom::array arr;
    if (!doc["items"].get(arr)) items = arr.size();
    bytes = r->body.size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("{\"medianMs\": %.2f, \"bytes\": %zu, \"items\": %zu}\n", ms[ms.size() / 2], bytes,
              items);
  return 0;
}
