#pragma once
// Cluster fixtures: a YAML file with the objects of a cluster plus what is not an
// object (kubelet summaries, container logs, injected faults).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/value.h"

namespace bf::kubesim {

struct NodeSummary {
  int64_t usedBytes = 0;
  int64_t availableBytes = 0;
  int64_t capacityBytes = 0;
  int fail = 0;  // answer this HTTP status instead
  int64_t delayMs = 0;
};

struct Fault {
  std::string path;    // exact, or a prefix when it ends in "*"
  std::string method;  // empty: any
  int status = 0;      // 0: only delay
  int64_t delayMs = 0;
  std::string message;

  bool matches(std::string_view method, std::string_view path) const;
};

// Where a pod's port leads when `kubectl port-forward` reaches it.
struct PortTarget {
  std::string pod;     // "namespace/name", or "namespace/prefix*"
  int port = 0;        // the pod port; 0 matches any
  std::string target;  // "host:port", or "app" for kubesim's own small web app

  bool matches(std::string_view ns, std::string_view name, int podPort) const;
};

struct Fixture {
  std::vector<json::Value> objects;
  std::vector<PortTarget> portForwards;
  std::map<std::string, NodeSummary> nodeSummaries;
  std::map<std::string, std::string> logs;  // "ns/pod/container" -> text
  std::vector<Fault> faults;
};

Result<Fixture> parseFixture(std::string_view yamlText);
Result<Fixture> loadFixture(const std::string& path);

// A fault from its JSON form ({"path":..., "method":..., "status":..., "delayMs":...,
// "message":...}); the path is required.
Result<Fault> faultFromJson(const json::Value& v);
json::Value faultToJson(const Fault& f);

// {"pod": "ns/name-or-prefix*", "port": 8080, "target": "127.0.0.1:9000" | "app"}.
Result<PortTarget> portTargetFromJson(const json::Value& v);
json::Value portTargetToJson(const PortTarget& t);

// "now" -> 0, "-25h" -> -90000, "-1h30m" -> -5400, "+5m" -> 300 (units s, m, h, d);
// nullopt for anything else.
std::optional<int64_t> parseRelativeTime(std::string_view s);
// Rewrites relative values of the time fields (creationTimestamp, startTime, ...)
// anywhere in v into RFC 3339 stamps relative to nowUnix.
void resolveRelativeTimes(json::Value& v, int64_t nowUnix);

}  // namespace bf::kubesim
