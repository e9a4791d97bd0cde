/*
 * Builds plain-text summaries of a cluster and of one pod in two layers. buildClusterContext and
 * buildPodContext make the cluster calls one after another under the caller's context and pass the
 * results, errors still inside, to builders that just compute and format. The builders take the
 * current time as an argument and keep nothing between calls, so the same input gives the same
 * text. Readiness, roles and trouble are judged by core functions, so those rules change there and
 * not here.
 */
#include "assistant/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "core/health.h"
#include "core/server.h"
#include "platform/base/strings.h"
#include "platform/kube/api.h"
#include "platform/kube/names.h"

namespace bf::assistant {

namespace {

// Formats in two passes: the first measures, the second writes into a string of that length. The
// size passed is one larger because snprintf also writes a terminating null, which lands on the
// string's own terminator. Arguments go through C varargs, so strings need c_str() and 64-bit
// values a cast to match %lld.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// total must be above 0, which nodeSection tests before it calls. 1000m used of 4000m gives 25.
double percent(int64_t used, int64_t total) {
  return static_cast<double>(used) * 100.0 / static_cast<double>(total);
}

}  // namespace

std::string nodeSection(const Result<std::vector<kube::Node>>& nodes,
                        const Result<std::vector<kube::NodeMetrics>>& metrics) {
  if (!nodes) return "(unable to list nodes: " + nodes.error().text + ")\n";
  std::unordered_map<std::string, const kube::ResourceList*> usage;
  if (metrics) {
    // Points into metrics instead of copying. A reading for a node missing from the node list is
    // never looked up, so it cannot inflate the totals.
    for (const auto& m : *metrics) usage[m.meta.name] = &m.usage;
  }
  core::ResourceSums alloc, used;
  int ready = 0;
  for (const auto& n : *nodes) {
    alloc += core::cpuAndMemory(n.allocatable);
    if (core::nodeReady(n)) ready++;
    // A node without a reading still adds to alloc but nothing to used, so the share shown is then
    // a lower bound.
    if (auto it = usage.find(n.meta.name); it != usage.end()) used += core::cpuAndMemory(*it->second);
  }
  const int64_t allocCpu = alloc.cpu, allocMem = alloc.mem, usedCpu = used.cpu, usedMem = used.mem;
  const int total = static_cast<int>(nodes->size());
  std::string out =
      format("Nodes: %d total (%d Ready, %d NotReady)\n", total, ready, total - ready);
  if (allocCpu > 0) {
    out += format("Cluster CPU: %lldm / %lldm (%.0f%% used)\n", static_cast<long long>(usedCpu),
                  static_cast<long long>(allocCpu), percent(usedCpu, allocCpu));
  }
  // The amounts are cut to whole Mi, so 1572864 bytes print as 1Mi, while the percentage is taken
  // from the full byte counts.
  if (allocMem > 0) {
    out += format("Cluster Memory: %lldMi / %lldMi (%.0f%% used)\n",
                  static_cast<long long>(usedMem / 1048576),
                  static_cast<long long>(allocMem / 1048576), percent(usedMem, allocMem));
  }
  for (const auto& n : *nodes) {
    out += "- " + n.meta.name + " [" + core::nodeRole(n) + "] " +
           (core::nodeReady(n) ? "Ready" : "NotReady") +
           "\n";
  }
  return out;
}

PodHealth podHealth(const kube::Pod& pod) {
  const core::PodCounts counts = core::podCounts(pod);
  PodHealth h;
  h.restarts = counts.restarts;
  h.ready = counts.ready;
  h.reason = core::podTroubleReason(pod);
  // The verdict takes the reason as input, so h.reason has to be filled in first.
  h.isProblem = core::podIsProblem(pod, counts, h.reason);
  return h;
}

std::string podSection(const Result<std::vector<kube::Pod>>& pods) {
  if (!pods) return "(unable to list pods: " + pods.error().text + ")\n";
  std::map<std::string, int> perNamespace;
  int running = 0, pending = 0, failed = 0, succeeded = 0, unknown = 0;
  std::vector<Problem> problems;
  for (const auto& p : *pods) {
    perNamespace[p.meta.namespace_]++;
    if (p.phase == "Running") {
      running++;
    } else if (p.phase == "Pending") {
      pending++;
    } else if (p.phase == "Failed") {
      failed++;
    } else if (p.phase == "Succeeded") {
      succeeded++;
    } else {
      // Any other phase text, an empty one included, lands here, so the five counts add up to the
      // total.
      unknown++;
    }
    PodHealth h = podHealth(p);
    if (h.isProblem) {
      // A troubled pod for which no reason was found is listed under its phase instead, such as
      // Failed.
      problems.push_back(
          {p.meta.namespace_, p.meta.name, h.reason.empty() ? p.phase : h.reason, h.restarts});
    }
  }
  std::string out = format(
      "\nPods: %d total (Running=%d, Pending=%d, Failed=%d, Succeeded=%d, "
      "Unknown=%d)\n",
      static_cast<int>(pods->size()), running, pending, failed, succeeded, unknown);

  // Busiest namespaces first; equal counts by name so the text is stable.
  std::vector<std::pair<std::string, int>> ns(perNamespace.begin(), perNamespace.end());
  // The map hands over names in ascending order, and a stable sort keeps that order among equal
  // counts: a=2, b=5, c=2 becomes b, a, c.
  std::stable_sort(ns.begin(), ns.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  out += "Namespaces (by pod count): ";
  for (size_t i = 0; i < ns.size() && i < kMaxNamespaces; i++) {
    if (i > 0) out += ", ";
    out += ns[i].first + "=" + std::to_string(ns[i].second);
  }
  // With 18 namespaces the first 15 are named and the line ends in "(+3 more)".
  if (ns.size() > kMaxNamespaces)
    out += format(", ... (+%d more)", int(ns.size() - kMaxNamespaces));
  out += "\n";

  if (problems.empty()) {
    out += "\nNo problem pods detected.\n";
    return out;
  }
  // Sorting before the cut means the pods left out are those with the fewest restarts; ties stay
  // in listing order.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.restarts > b.restarts; });
  out += "\nProblem pods:\n";
  for (size_t i = 0; i < problems.size() && i < kMaxProblems; i++) {
    const auto& p = problems[i];
    out += format("- %s/%s: %s (restarts=%d)\n", p.ns.c_str(), p.name.c_str(), p.reason.c_str(),
                  p.restarts);
  }
  if (problems.size() > kMaxProblems) {
    out += format("(+%d more problem pods not shown)\n", int(problems.size() - kMaxProblems));
  }
  return out;
}

std::string logSection(const Result<std::string>& text) {
  if (!text) return "(unable to fetch logs: " + text.error().text + ")\n";
  std::string_view s = *text;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // Blank output is judged with all white space trimmed, but the text returned loses just its
  // trailing newlines, so indentation survives. "a\n\n" becomes "a\n".
  if (trimSpace(s).empty()) return "(no log output)\n";
  return std::string(s) + "\n";
}

kube::PodLogOptions snapshotLogOptions(bool previous) {
  kube::PodLogOptions o;
  o.tailLines = 120;
  o.limitBytes = 12000;
  o.timestamps = true;
  o.previous = previous;
  return o;
}

std::string podSnapshot(const kube::Pod& pod, const Result<std::vector<kube::Event>>& events,
                        const std::string& logs, const std::string& previousLogs,
                        int64_t nowUnixSeconds) {
  const core::PodCounts counts = core::podCounts(pod);
  std::string out =
      "Pod: " + pod.meta.namespace_ + "/" + pod.meta.name + "\nStatus: " + pod.phase + "\n" +
      format("Ready: %d/%d\nRestarts: %d\n", counts.ready, counts.total, counts.restarts) +
      "Node: " + pod.nodeName + "\nIP: " + pod.podIP + "\nAge: " +
      core::shortAge(std::chrono::seconds(nowUnixSeconds - pod.meta.creationTimestamp)) + "\n";
  out += "\nRecent events:\n";
  // The error test must come first, since a failed list has no value to look into. A failure and
  // an empty list both read "(none)".
  if (!events || events->empty()) {
    out += "(none)\n";
  } else {
    for (const auto& e : *events) {
      out += "- [" + e.type + "] " + e.reason + ": " + std::string(trimSpace(e.message)) + "\n";
    }
  }
  out += "\nRecent logs (current container, last ~120 lines):\n" + logs;
  // buildPodContext fetches the previous logs on this same restart count, so the heading appears
  // exactly when that fetch was made.
  if (counts.restarts > 0) {
    out += "\nPrevious container logs (before the last restart):\n" + previousLogs;
  }
  return out;
}

std::string buildClusterContext(const core::Clients& c, const Context& ctx) {
  auto nodes = c.k8s->listNodes(ctx);
  // Starts as an error so that a missing metrics client takes the same path in nodeSection as a
  // failed call.
  Result<std::vector<kube::NodeMetrics>> metrics = Error("no metrics client");
  if (c.metrics) metrics = c.metrics->listNodeMetrics(ctx);
  std::string out = nodeSection(nodes, metrics);
  out += podSection(c.k8s->listPods(ctx, ""));
  return out;
}

std::string fetchPodLogs(const core::Clients& c, const Context& ctx, const std::string& ns,
                         const std::string& pod, bool previous) {
  std::string text;
  // Pieces are collected as they arrive, so whatever came before a break is still in text when the
  // call returns.
  auto st = c.k8s->streamPodLogs(ctx, ns, pod, snapshotLogOptions(previous),
                                 [&](std::string_view piece) {
                                   text.append(piece);
                                   return true;
                                 });
  // A break part-way simply ends the text; only a stream that never opened is an error.
  if (!st && text.empty()) return logSection(st.error());
  return logSection(text);
}

std::string buildPodContext(const core::Clients& c, const Context& ctx, const std::string& ns,
                            const std::string& pod) {
  // Used for failures that leave no pod to describe. Later failures, of events or logs, are passed
  // on as part of the snapshot.
  auto fail = [&](const std::string& why) {
    return "Pod " + ns + "/" + pod + " (unable to fetch: " + why + ")";
  };
  // A name like ".." would address another object than the pod.
  if (auto st = kube::checkObjectPath(ns, pod); !st) return fail(st.error().text);
  auto p = c.k8s->getPod(ctx, ns, pod);
  if (!p) return fail(p.error().text);
  kube::ListOptions opts;
  // Narrows the namespace's events to those of this pod.
  opts.fieldSelector = core::podEventSelector(pod);
  auto events = c.k8s->listEvents(ctx, ns, opts);
  std::string logs = fetchPodLogs(c, ctx, ns, pod, false);
  std::string previous;
  // A pod that never restarted has no earlier container to read from, so the second log call is
  // skipped.
  if (podHealth(*p).restarts > 0) previous = fetchPodLogs(c, ctx, ns, pod, true);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return podSnapshot(*p, events, logs, previous, now);
}

}  // namespace bf::assistant
