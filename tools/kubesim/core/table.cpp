/*
 * Builds the table form of a list that kubectl prints. columnsFor picks a set of columns by the
 * resource's kind, and each column carries a function that turns one parsed object and the current
 * time into a cell. renderTable writes the column definitions first, then one row per entry by
 * running those functions in the same order. The helpers above it work out the texts that need
 * rules of their own, such as pod status and age. Nothing is cached or shared between calls.
 */
#include "core/table.h"

#include <functional>

#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/json/writer.h"

namespace bf::kubesim {

namespace {

// The cell function gets the parsed object and the current Unix time in seconds. Priority 0
// columns show by default; kubectl shows higher ones with "-o wide". name and type are bare
// pointers, so they must point at string literals.
struct Column {
  const char* name;
  const char* type;
  int priority;
  std::function<json::Value(const json::Value&, int64_t)> cell;
};

std::string ageOf(const json::Value& o, int64_t now) {
  // The timestamp is parsed to nanoseconds and brought down to seconds before the subtraction,
  // because now is in seconds.
  auto t = parseRFC3339Nanos(o["metadata"]["creationTimestamp"].asString());
  if (!t) return "<unknown>";
  return humanAge(now - *t / 1'000'000'000);
}

// Later sources override earlier ones: phase, then status.reason, then container states, then
// deletion. A pod in phase Running whose container waits with CrashLoopBackOff therefore shows
// CrashLoopBackOff.
std::string podStatus(const json::Value& pod) {
  const json::Value& st = pod["status"];
  std::string reason = st["reason"].asString();
  if (reason.empty()) reason = st["phase"].asString();
  bool running = false;
  const json::Array& cs = st["containerStatuses"].asArray();
  // Walks backwards so that the first container in the list has the last word. With the first in
  // CrashLoopBackOff and the second terminated with Error, the result is CrashLoopBackOff.
  for (auto it = cs.rbegin(); it != cs.rend(); ++it) {
    const json::Value& s = (*it)["state"];
    if (!s["waiting"]["reason"].asString().empty()) {
      reason = s["waiting"]["reason"].asString();
    } else if (s.has("terminated")) {
      const json::Value& t = s["terminated"];
      if (!t["reason"].asString().empty()) {
        reason = t["reason"].asString();
      } else if (t["signal"].asInt() != 0) {
        // Without a reason the signal is preferred to the exit code: signal 9 gives "Signal:9",
        // and exit code 3 with no signal gives "ExitCode:3".
        reason = "Signal:" + std::to_string(t["signal"].asInt());
      } else {
        reason = "ExitCode:" + std::to_string(t["exitCode"].asInt());
      }
    } else if (s.has("running") && (*it)["ready"].asBool()) {
      running = true;
    }
  }
  // One finished container must not hide another that is still running and ready. Other reasons,
  // such as Error, stay even then.
  if (reason == "Completed" && running) reason = "Running";
  if (pod["metadata"].has("deletionTimestamp")) reason = "Terminating";
  return reason;
}

// Chosen by kind alone; the group is not looked at. Kinds without a branch here get just Name and
// Age.
std::vector<Column> columnsFor(const ResourceInfo& r) {
  Column name{"Name", "string", 0, [](const json::Value& o, int64_t) {
                return json::Value(o["metadata"]["name"].asString());
              }};
  Column age{"Age", "string", 0,
             [](const json::Value& o, int64_t now) { return json::Value(ageOf(o, now)); }};
  // Wraps a function that needs no clock. f is captured by value because the column outlives this
  // call.
  auto str = [](const char* title, int prio, std::function<std::string(const json::Value&)> f) {
    return Column{title, "string", prio,
                  [f](const json::Value& o, int64_t) { return json::Value(f(o)); }};
  };
  if (r.kind == "Pod") {
    return {name,
            str("Ready", 0,
                [](const json::Value& p) {
                  int ready = 0, total = 0;
                  for (const auto& c : p["status"]["containerStatuses"].asArray()) {
                    total++;
                    ready += c["ready"].asBool() ? 1 : 0;
                  }
                  // Before a container has reported a status, the total comes from the spec, so a
                  // fresh pod with two containers shows "0/2" rather than "0/0".
                  if (total == 0)
                    total = static_cast<int>(p["spec"]["containers"].asArray().size());
                  return std::to_string(ready) + "/" + std::to_string(total);
                }),
            str("Status", 0, podStatus),
            Column{"Restarts", "string", 0,
                   [](const json::Value& p, int64_t) {
                     int64_t n = 0;
                     for (const auto& c : p["status"]["containerStatuses"].asArray()) {
                       n += c["restartCount"].asInt();
                     }
                     return json::Value(std::to_string(n));
                   }},
            age,
            str("IP", 1,
                [](const json::Value& p) {
                  std::string ip = p["status"]["podIP"].asString();
                  return ip.empty() ? std::string("<none>") : ip;
                }),
            str("Node", 1, [](const json::Value& p) {
              std::string n = p["spec"]["nodeName"].asString();
              return n.empty() ? std::string("<none>") : n;
            })};
  }
  if (r.kind == "Node") {
    return {name,
            str("Status", 0,
                [](const json::Value& n) {
                  // Stays Unknown when the node has no Ready condition. A Ready condition with a
                  // status other than "True" gives NotReady.
                  std::string s = "Unknown";
                  for (const auto& c : n["status"]["conditions"].asArray()) {
                    if (c["type"].asString() != "Ready") continue;
                    s = c["status"].asString() == "True" ? "Ready" : "NotReady";
                  }
                  if (n["spec"]["unschedulable"].asBool()) s += ",SchedulingDisabled";
                  return s;
                }),
            str("Roles", 0,
                [](const json::Value& n) {
                  std::vector<std::string> roles;
                  for (const auto& [k, v] : n["metadata"]["labels"].asObject()) {
                    const std::string p = "node-role.kubernetes.io/";
                    // The role is the part of the label key after the prefix, and the label's
                    // value is ignored. The size test skips a key that is the bare prefix, which
                    // would give an empty role.
                    if (startsWith(k, p) && k.size() > p.size())
                      roles.push_back(k.substr(p.size()));
                  }
                  return roles.empty() ? std::string("<none>") : join(roles, ",");
                }),
            age, str("Version", 0, [](const json::Value& n) {
              return n["status"]["nodeInfo"]["kubeletVersion"].asString();
            })};
  }
  if (r.kind == "Deployment" || r.kind == "StatefulSet" || r.kind == "ReplicaSet") {
    return {name,
            str("Ready", 0,
                [](const json::Value& d) {
                  return std::to_string(d["status"]["readyReplicas"].asInt()) + "/" +
                         std::to_string(d["spec"]["replicas"].asInt());
                }),
            age};
  }
  if (r.kind == "Event") {
    return {name, str("Type", 0, [](const json::Value& e) { return e["type"].asString(); }),
            str("Reason", 0, [](const json::Value& e) { return e["reason"].asString(); }),
            str("Object", 0,
                [](const json::Value& e) {
                  // Gives the form kubectl accepts as an argument, for example "pod/web-1".
                  return toLower(e["involvedObject"]["kind"].asString()) + "/" +
                         e["involvedObject"]["name"].asString();
                }),
            str("Message", 0, [](const json::Value& e) { return e["message"].asString(); })};
  }
  if (r.kind == "Namespace") {
    return {name,
            str("Status", 0, [](const json::Value& n) { return n["status"]["phase"].asString(); }),
            age};
  }
  return {name, age};
}

}  // namespace

// Precision drops as the age grows: 200 gives "3m20s", 18600 gives "5h10m" and 90000 gives "25h".
// The tests run from small to large, so each one relies on the earlier ones having returned.
std::string humanAge(int64_t s) {
  // A creation time ahead of this clock would give a negative age; it shows as "0s".
  if (s < 0) s = 0;
  auto n = [](int64_t v) { return std::to_string(v); };
  if (s < 120) return n(s) + "s";
  int64_t m = s / 60;
  // A zero remainder is left out, so 180 gives "3m" and not "3m0s".
  if (m < 10) return s % 60 == 0 ? n(m) + "m" : n(m) + "m" + n(s % 60) + "s";
  if (m < 180) return n(m) + "m";
  int64_t h = s / 3600;
  if (h < 8) return m % 60 == 0 ? n(h) + "h" : n(h) + "h" + n(m % 60) + "m";
  if (h < 48) return n(h) + "h";
  // 192 hours are 8 days; from there on the hours are dropped.
  if (h < 192) return h % 24 == 0 ? n(h / 24) + "d" : n(h / 24) + "d" + n(h % 24) + "h";
  if (h < 24 * 365 * 2) return n(h / 24) + "d";
  if (h < 24 * 365 * 8) {
    // Years count as 365 days. 800 days leave a remainder of 70 and print as "2y70d".
    int64_t dy = (h / 24) % 365;
    return dy == 0 ? n(h / 24 / 365) + "y" : n(h / 24 / 365) + "y" + n(dy) + "d";
  }
  return n(h / 24 / 365) + "y";
}

std::string renderTable(const ResourceInfo& r, const std::vector<EntryPtr>& items, int64_t rv) {
  auto cols = columnsFor(r);
  // Ages count from the moment of the request, not from start-up.
  int64_t now = nowUnixNanos() / 1'000'000'000;
  json::Writer j;
  j.beginObject().member("kind", "Table").member("apiVersion", "meta.k8s.io/v1");
  j.key("metadata").beginObject().member("resourceVersion", std::to_string(rv)).endObject();
  j.key("columnDefinitions").beginArray();
  for (const auto& c : cols) {
    j.beginObject().member("name", c.name).member("type", c.type);
    // The "name" format marks the column that identifies the object.
    j.member("format", std::string(c.name) == "Name" ? "name" : "");
    j.member("description", "").member("priority", int64_t{c.priority}).endObject();
  }
  j.endArray();
  j.key("rows").beginArray();
  for (const auto& e : items) {
    json::Value o = e->parse();
    j.beginObject().key("cells").beginArray();
    // Cells have no keys and are matched to the definitions by position, so both loops must walk
    // cols in the same order.
    for (const auto& c : cols) c.cell(o, now).write(j);
    j.endArray();
    // The stored JSON goes in as it is, which saves serializing the parsed copy again.
    j.key("object").raw(e->json);
    j.endObject();
  }
  j.endArray().endObject();
  return j.take();
}

}  // namespace bf::kubesim
