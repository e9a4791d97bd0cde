/*
 * Condenses a pod object into a PodFacts record, and a list of pod metrics into a map of summed
 * usage. podFacts works out the sums, counts and status texts first, then packs every text into
 * one string and notes where each field ends. The accessors in the header rely on that layout: a
 * field starts where the previous one ends, and the container names follow the last field.
 */
#include "core/pod_facts.h"

namespace bf::core {

namespace {

// The same source as the status line: the last container waiting with a reason (a
// terminated one has no text), else a Pending pod's scheduling condition.
std::string wholeStatusText(const kube::Pod& p) {
  const std::string* reason = nullptr;
  const std::string* text = nullptr;
  for (const auto& cs : p.containerStatuses) {
    if (cs.waiting.present && !cs.waiting.reason.empty()) {
      reason = &cs.waiting.reason;
      text = &cs.waiting.message;
    } else if (cs.terminated.present && !cs.terminated.reason.empty()) {
      reason = &cs.terminated.reason;
      // Clears the message of an earlier waiting container too, so the result is empty when the
      // last reason found belongs to a terminated one.
      text = nullptr;
    }
  }
  if (reason == nullptr && p.phase == "Pending") {
    for (const auto& c : p.conditions) {
      if (c.type == "PodScheduled" && c.status == "False" && !c.reason.empty()) {
        reason = &c.reason;
        text = &c.message;
        break;
      }
    }
  }
  if (reason == nullptr || text == nullptr) return {};
  return reasonWithWholeText(*reason, *text);
}

}  // namespace

PodFacts podFacts(const kube::Pod& p) {
  PodFacts f;
  f.created = p.meta.creationTimestamp;
  f.requests = podRequests(p);
  f.limits = podLimits(p);
  f.counts = podCounts(p);
  f.isReady = podIsReady(p, f.counts);

  const std::string line = podStatusLine(p, f.counts);
  std::string full = wholeStatusText(p);
  // Kept only when the short line lost something.
  if (full == line) full.clear();
  const kube::OwnerReference* ref = p.meta.controllerRef();
  const std::string_view ownerKind = ref != nullptr ? std::string_view(ref->kind) : "";
  const std::string_view ownerName = ref != nullptr ? std::string_view(ref->name) : "";

  // The order must match PodFacts::Field, whose values index end_. These are views into p, line
  // and full, which have to outlive the copying below.
  const std::string_view fields[PodFacts::kFields] = {
      p.meta.namespace_, p.meta.name, p.phase, p.nodeName, p.podIP, line, full,
      ownerKind,         ownerName};
  // Sizing everything first lets the text be built without growing step by step.
  size_t size = 0;
  for (auto s : fields) size += s.size();
  for (const auto& c : p.containers) size += sizeof(uint32_t) + c.name.size();
  f.text_.reserve(size);
  for (int i = 0; i < PodFacts::kFields; i++) {
    f.text_.append(fields[i]);
    // With "default" and "web-1" the first two ends are 7 and 12, so the name is read as 5 bytes
    // from offset 7.
    f.end_[i] = static_cast<uint32_t>(f.text_.size());
  }
  for (const auto& c : p.containers) {
    // The length goes in as raw bytes, as the Names iterator reads it back: "app" takes 4 + 3
    // bytes.
    const auto n = static_cast<uint32_t>(c.name.size());
    f.text_.append(reinterpret_cast<const char*>(&n), sizeof n);
    f.text_.append(c.name);
  }
  return f;
}

// Kubernetes allows no '/' in either part, so two different pods can't share a key.
std::string podKey(std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(ns.size() + name.size() + 1);
  k.append(ns).push_back('/');
  k.append(name);
  return k;
}

// If a pod is listed twice, the later entry replaces the earlier one.
UsageByPod usageByPod(const std::vector<kube::PodMetrics>& metrics) {
  UsageByPod out;
  out.reserve(metrics.size());
  for (const auto& m : metrics)
    out[podKey(m.meta.namespace_, m.meta.name)] = containerUsageExact(m);
  return out;
}

}  // namespace bf::core
