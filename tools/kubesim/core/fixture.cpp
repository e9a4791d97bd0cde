/*
 * Reads a YAML fixture by turning the whole document into JSON values first and then checking each
 * section against its own rules. The first problem found ends the parse with an error that names
 * the place, so a caller gets either a complete fixture or none. The fault and port forward
 * readers are also usable on their own, with matching writers back to JSON. Relative times are
 * left as text by the parse; resolveRelativeTimes() must be run on the objects, with a chosen
 * clock value, to turn them into stamps.
 */
#include "core/fixture.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/base/duration.h"
#include "platform/base/strings.h"

namespace bf::kubesim {

namespace {

const std::set<std::string, std::less<>> kTimeFields = {
    "creationTimestamp", "startTime",        "completionTime",     "lastTimestamp",
    "firstTimestamp",    "eventTime",        "lastTransitionTime", "lastScaleTime",
    "lastProbeTime",     "startedAt",        "finishedAt",         "timestamp",
    "lastHeartbeatTime", "lastScheduleTime", "lastSuccessfulTime", "deletionTimestamp"};

// Counts the digits from i on; 0 when i is at or past the end, so callers need no bounds check.
size_t digitsAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') n++;
  return n;
}

// [-+]?[0-9]+
bool isInteger(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  size_t n = digitsAt(s, i);
  return n > 0 && i + n == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  size_t whole = digitsAt(s, i);
  i += whole;
  if (i < s.size() && s[i] == '.') {
    size_t frac = digitsAt(s, i + 1);
    // A lone dot is text, while "5." and ".5" are both numbers.
    if (whole == 0 && frac == 0) return false;
    i += 1 + frac;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    size_t exp = digitsAt(s, i);
    if (exp == 0) return false;
    i += exp;
  }
  return i == s.size();
}

// Plain (unquoted) scalars follow the YAML 1.2 core schema; quoted ones stay text.
json::Value scalarToJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  // yaml-cpp gives quoted scalars the tag "!", so "123" or "true" in quotes is kept as a string.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::Value(s);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  if (isInteger(s)) {
    // strtoll reports overflow only through errno, which must be cleared first. A number too large
    // for 64 bits is kept as text rather than clamped. Base 10 is fixed, so 010 reads as 10, not
    // as octal.
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == 0) return json::Value(int64_t{v});
    return json::Value(s);
  }
  // isFloat() has to come first: strtod alone would also accept words such as "inf" and "nan" and
  // hexadecimal forms.
  if (isFloat(s)) return json::Value(std::strtod(s.c_str(), nullptr));
  return json::Value(s);
}

json::Value toJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json::Value();
    case YAML::NodeType::Scalar:
      return scalarToJson(n);
    case YAML::NodeType::Sequence: {
      json::Array a;
      for (const auto& c : n) a.push_back(toJson(c));
      return json::Value(std::move(a));
    }
    case YAML::NodeType::Map: {
      json::Object o;
      // A key that is itself a list or mapping cannot become a string and throws, which
      // parseFixture() catches around the conversion.
      for (const auto& kv : n) o[kv.first.as<std::string>()] = toJson(kv.second);
      return json::Value(std::move(o));
    }
  }
  return json::Value();
}

// Absent and null both read as 0, so callers cannot tell them from an explicit 0. Text and floats
// are refused, even "80" or 80.0; `where` only prefixes the error.
Result<int64_t> intMember(const json::Value& v, std::string_view key, std::string_view where) {
  const json::Value& m = v[key];
  if (m.isNull()) return int64_t{0};
  if (m.kind() != json::Value::Kind::Int) {
    return Error(std::string(where) + ": " + std::string(key) + " must be an integer");
  }
  return m.asInt();
}

}  // namespace

bool Fault::matches(std::string_view m, std::string_view p) const {
  // Methods compare without regard to case, paths exactly.
  if (!method.empty() && toLower(method) != toLower(m)) return false;
  // The star is cut off and the rest is a plain prefix: "/api/v1/pods*" matches both
  // "/api/v1/pods" and "/api/v1/pods/web". A star elsewhere in the path has no special meaning.
  if (endsWith(path, "*")) return startsWith(p, std::string_view(path).substr(0, path.size() - 1));
  return p == path;
}

Result<Fault> faultFromJson(const json::Value& v) {
  if (!v.isObject()) return Error("a fault must be an object");
  Fault f;
  f.path = v["path"].asString();
  if (f.path.empty()) return Error("a fault needs a path");
  f.method = v["method"].asString();
  auto status = intMember(v, "status", "fault " + f.path);
  if (!status) return status.error();
  auto delay = intMember(v, "delayMs", "fault " + f.path);
  if (!delay) return delay.error();
  // Checked on the 64-bit value, before the cast to int below could cut a large number down into
  // the valid range.
  if (*status != 0 && (*status < 100 || *status > 599)) {
    return Error("fault " + f.path + ": status must be 0 or an HTTP status");
  }
  if (*delay < 0) return Error("fault " + f.path + ": delayMs must not be negative");
  f.status = static_cast<int>(*status);
  f.delayMs = *delay;
  f.message = v["message"].asString();
  return f;
}

json::Value faultToJson(const Fault& f) {
  json::Object o;
  o["path"] = f.path;
  o["method"] = f.method;
  o["status"] = f.status;
  o["delayMs"] = f.delayMs;
  o["message"] = f.message;
  return json::Value(std::move(o));
}

bool PortTarget::matches(std::string_view ns, std::string_view name, int podPort) const {
  if (port != 0 && port != podPort) return false;
  std::string full = std::string(ns) + "/" + std::string(name);
  // The prefix is compared with the joined "namespace/name", so "default/web*" takes in
  // default/web-1 but not web-1 of another namespace.
  if (endsWith(pod, "*")) return startsWith(full, std::string_view(pod).substr(0, pod.size() - 1));
  return full == pod;
}

Result<PortTarget> portTargetFromJson(const json::Value& v) {
  if (!v.isObject()) return Error("a port forward must be an object");
  PortTarget t;
  t.pod = v["pod"].asString();
  // The name must split into exactly two parts: "web" and "a/b/c" both fail here.
  if (split(t.pod, "/").size() != 2) {
    return Error("port forward pod " + quoteGo(t.pod) + " must be namespace/name");
  }
  auto port = intMember(v, "port", "port forward " + t.pod);
  if (!port) return port.error();
  if (*port < 0 || *port > 65535) return Error("port forward " + t.pod + ": port out of range");
  t.port = static_cast<int>(*port);
  t.target = v["target"].asString();
  if (t.target.empty()) return Error("port forward " + t.pod + " needs a target");
  return t;
}

json::Value portTargetToJson(const PortTarget& t) {
  json::Object o;
  o["pod"] = t.pod;
  o["port"] = t.port;
  o["target"] = t.target;
  return json::Value(std::move(o));
}

std::optional<int64_t> parseRelativeTime(std::string_view s) {
  if (s == "now") return 0;
  // The shortest offset is a sign, one digit and a unit, as in "+5m".
  if (s.size() < 3 || (s[0] != '-' && s[0] != '+')) return std::nullopt;
  int64_t sign = s[0] == '-' ? -1 : 1;
  int64_t total = 0;
  size_t i = 1;
  while (i < s.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before each further digit, so n stays at or below 10,000,000,009, and even as days
      // it fits in 64 bits when multiplied by 86400.
      if (n > 1'000'000'000) return std::nullopt;
      n = n * 10 + (s[i] - '0');
      i++;
    }
    // Refuses a unit without digits, as in "-1hm", and digits without a unit, as in "-30".
    if (i == start || i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 's':
        total += n;
        break;
      case 'm':
        total += n * 60;
        break;
      case 'h':
        total += n * 3600;
        break;
      case 'd':
        total += n * 86400;
        break;
      default:
        return std::nullopt;
    }
    i++;
  }
  // The sign covers the whole sum: "-1h30m" adds 3600 and 1800, then returns -5400.
  return sign * total;
}

void resolveRelativeTimes(json::Value& v, int64_t nowUnix) {
  if (v.isArray()) {
    // Items have no key of their own, so a bare string in a list is not rewritten; only members of
    // objects are.
    for (auto& c : v.mutableArray()) resolveRelativeTimes(c, nowUnix);
    return;
  }
  if (!v.isObject()) return;
  for (auto& [k, c] : v.mutableObject()) {
    if (c.isString() && kTimeFields.count(k)) {
      // Text that is not a relative time, such as a finished RFC 3339 stamp, stays as it is. With
      // nowUnix 1000000, "-1h" becomes the stamp of 996400.
      if (auto off = parseRelativeTime(c.asString())) c = formatRFC3339(nowUnix + *off);
      continue;
    }
    if (c.isObject() || c.isArray()) resolveRelativeTimes(c, nowUnix);
  }
}

Result<Fixture> parseFixture(std::string_view yamlText) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yamlText));
  } catch (const YAML::Exception& e) {
    return Error(std::string("fixture is not valid YAML: ") + e.what());
  }
  Fixture fx;
  // An empty file loads as a null node and is refused here.
  if (!root.IsMap()) return Error("fixture must be a mapping with an objects: list");
  json::Value doc;
  try {
    doc = toJson(root);
  } catch (const YAML::Exception& e) {
    return Error(std::string("fixture: ") + e.what());
  }
  // Unknown sections are errors so that a misspelt name such as "object" does not silently give an
  // empty cluster.
  for (const auto& [k, v] : doc.asObject()) {
    if (k != "objects" && k != "nodeSummaries" && k != "logs" && k != "faults" &&
        k != "portForwards") {
      return Error("fixture: unknown top-level section " + quoteGo(k));
    }
  }
  const json::Value& objs = doc["objects"];
  // A section written without a value is null and counts as an empty list; any other non-list is
  // an error. Faults and port forwards follow the same rule below.
  if (!objs.isNull() && !objs.isArray()) return Error("fixture: objects must be a list");
  for (const auto& o : objs.asArray()) {
    if (!o.isObject()) return Error("fixture: every entry of objects must be a mapping");
    fx.objects.push_back(o);
  }
  for (const auto& [node, s] : doc["nodeSummaries"].asObject()) {
    std::string where = "nodeSummaries." + node;
    if (!s.isObject()) return Error("fixture: " + where + " must be a mapping");
    NodeSummary ns;
    // Pairs each key with the member it fills, so one loop body does the reading and the error for
    // them all. The pointers lead into the local ns, which is copied into the fixture only once
    // every check has passed.
    for (auto [key, dst] : {std::pair<const char*, int64_t*>{"usedBytes", &ns.usedBytes},
                            {"availableBytes", &ns.availableBytes},
                            {"capacityBytes", &ns.capacityBytes},
                            {"delayMs", &ns.delayMs}}) {
      auto r = intMember(s, key, "fixture " + where);
      if (!r) return r.error();
      *dst = *r;
    }
    auto fail = intMember(s, "fail", "fixture " + where);
    if (!fail) return fail.error();
    // 0, which is also what a missing value gives, means no failure is set.
    if (*fail != 0 && (*fail < 100 || *fail > 599)) {
      return Error("fixture " + where + ": fail must be an HTTP status");
    }
    ns.fail = static_cast<int>(*fail);
    fx.nodeSummaries[node] = ns;
  }
  for (const auto& [key, text] : doc["logs"].asObject()) {
    const auto parts = split(key, "/");
    // "default/web/app" has three parts; a fourth is accepted only when it is the word "previous".
    // The key is stored unsplit, so lookups must use the same form.
    if (parts.size() != 3 && (parts.size() != 4 || parts[3] != "previous")) {
      return Error("fixture: logs key " + quoteGo(key) +
                   " must be namespace/pod/container or namespace/pod/container/previous");
    }
    if (!text.isString()) return Error("fixture: logs." + key + " must be text");
    fx.logs[key] = text.asString();
  }
  const json::Value& faults = doc["faults"];
  if (!faults.isNull() && !faults.isArray()) return Error("fixture: faults must be a list");
  for (const auto& f : faults.asArray()) {
    auto r = faultFromJson(f);
    if (!r) return Error("fixture: " + r.error().text);
    fx.faults.push_back(std::move(*r));
  }
  const json::Value& forwards = doc["portForwards"];
  if (!forwards.isNull() && !forwards.isArray()) {
    return Error("fixture: portForwards must be a list");
  }
  for (const auto& f : forwards.asArray()) {
    auto r = portTargetFromJson(f);
    if (!r) return Error("fixture: " + r.error().text);
    fx.portForwards.push_back(std::move(*r));
  }
  return fx;
}

// Reads the whole file into memory before parsing, and puts the path in front of parse errors
// because parseFixture() knows only the text.
Result<Fixture> loadFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read fixture " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto fx = parseFixture(ss.str());
  if (!fx) return Error(path + ": " + fx.error().text);
  return fx;
}

}  // namespace bf::kubesim
