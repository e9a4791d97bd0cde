/*
 * Serves the autoscaler list: handleHPAs fetches the objects, buildHPARows flattens and sorts
 * them, and encodeHPAs turns the rows into JSON. Most of the work is in buildHPARow, which joins
 * two separate lists, the targets in the spec and the readings in the status, by resource name.
 * Both sides are given as display text and, where they are percentages, also as numbers. The clock
 * is read once per request, so the ages in one answer share the same reference time.
 */
#include "cluster/hpas.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "cluster/routes.h"
#include "cluster/rows.h"
#include "core/server.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"

namespace bf::cluster {

namespace {

// The longest int32_t takes 11 characters, which with the percent sign and the terminating null
// makes 13, so 16 bytes are enough.
std::string percentText(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d%%", v);
  return buf;
}

}  // namespace

void HPAMetric::write(json::Writer& w) const {
  w.beginObject()
      .member("name", name)
      .member("current", current)
      .member("target", target)
      .member("currentPct", currentPct)
      .member("targetPct", targetPct)
      .endObject();
}

void HPACond::write(json::Writer& w) const {
  w.beginObject()
      .member("type", type)
      .member("status", status)
      .member("reason", reason)
      .member("message", message)
      .endObject();
}

void HpaRow::write(json::Writer& w) const {
  w.beginObject()
      .member("namespace", namespace_)
      .member("name", name)
      .member("refKind", refKind)
      .member("refName", refName)
      .member("minReplicas", minReplicas)
      .member("maxReplicas", maxReplicas)
      .member("currentReplicas", currentReplicas)
      .member("desiredReplicas", desiredReplicas);
  w.key("metrics");
  // An unset list is written as null, not as []. buildHPARow sets it only when it has entries to
  // add, so a reader has to accept null here and for conditions.
  if (metrics) {
    w.beginArray();
    for (const auto& m : *metrics) m.write(w);
    w.endArray();
  } else {
    w.null();
  }
  w.key("conditions");
  if (conditions) {
    w.beginArray();
    for (const auto& c : *conditions) c.write(w);
    w.endArray();
  } else {
    w.null();
  }
  w.member("age", age).member("lastScale", lastScale).endObject();
}

HpaRow buildHPARow(const HpaObject& h, int64_t nowNanos) {
  HpaRow row;
  row.namespace_ = h.meta.namespace_;
  row.name = h.meta.name;
  row.refKind = h.refKind;
  row.refName = h.refName;
  row.minReplicas = h.minReplicas.value_or(0);
  row.maxReplicas = h.maxReplicas;
  row.currentReplicas = h.currentReplicas;
  row.desiredReplicas = h.desiredReplicas;
  row.age = ageAt(h.meta.creationTimestamp, nowNanos);
  // Zero stands for no scaling yet. Without the test the age would be counted from 1970.
  if (h.lastScaleTime != 0) row.lastScale = ageAt(h.lastScaleTime, nowNanos);

  // Current readings per resource name; a later status entry replaces an earlier one,
  // each reading on its own.
  std::map<std::string, int32_t> curPct;
  std::map<std::string, std::string> curValue;
  for (const auto& cm : h.currentMetrics) {
    if (!cm.hasResource) continue;
    if (cm.averageUtilization) curPct[cm.resourceName] = *cm.averageUtilization;
    // A zero quantity is not noted, so unless there is a percentage the metric shows "-" as its
    // current reading.
    if (cm.averageValue && !cm.averageValue->isZero()) {
      curValue[cm.resourceName] = cm.averageValue->toString();
    }
  }

  if (!h.metrics.empty()) {
    row.metrics.emplace();
    for (const auto& m : h.metrics) {
      HPAMetric hm;
      // Metrics that carry no resource get a row with just their type in lower case, "External" as
      // "external". Both texts stay empty and both percentages stay -1.
      if (!m.hasResource) {
        hm.name = toLower(m.type);
        row.metrics->push_back(std::move(hm));
        continue;
      }
      hm.name = m.resourceName;
      // A utilization target wins over a quantity. With cpu at a target of 80 and a status reading
      // of 63, the row gets target "80%", targetPct 80, current "63%" and currentPct 63. With
      // neither target kind, target stays empty.
      if (m.averageUtilization) {
        hm.target = percentText(*m.averageUtilization);
        hm.targetPct = *m.averageUtilization;
      } else if (m.averageValue && !m.averageValue->isZero()) {
        hm.target = m.averageValue->toString();
      }
      // The current side shows whatever the status noted, whatever the target kind.
      if (auto p = curPct.find(hm.name); p != curPct.end()) {
        hm.current = percentText(p->second);
        hm.currentPct = p->second;
      } else {
        // Reached only without a percentage, so currentPct keeps its -1 and the text is the noted
        // quantity or "-".
        auto v = curValue.find(hm.name);
        hm.current = v != curValue.end() ? v->second : std::string("-");
      }
      row.metrics->push_back(std::move(hm));
    }
  }

  if (!h.conditions.empty()) {
    row.conditions.emplace();
    for (const auto& c : h.conditions) {
      row.conditions->push_back(HPACond{c.type, c.status, c.reason, c.message});
    }
  }
  return row;
}

std::vector<HpaRow> buildHPARows(const std::vector<HpaObject>& hpas, int64_t nowNanos) {
  std::vector<HpaRow> rows;
  rows.reserve(hpas.size());
  for (const auto& h : hpas) rows.push_back(buildHPARow(h, nowNanos));
  sortByNamespaceAndName(rows);
  return rows;
}

std::string encodeHPAs(const std::vector<HpaRow>& rows) { return encodeRows(rows); }

// Only the exact upper-case word is translated; "all" would be passed on as the name of a
// namespace.
std::string hpaNamespace(const std::string& query) { return query == "ALL" ? "" : query; }

core::Reply handleHPAs(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  const auto c = s.clients();
  // The deadline is derived from the request's own context, so the list call is bound by both.
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(15)));
  auto hpas = c.k8s->listHorizontalPodAutoscalers(ctx, hpaNamespace(r.query("ns")));
  if (!hpas) return core::httpError(500, hpas.error().text);
  core::writeJSONRaw(w, 200, encodeHPAs(buildHPARows(*hpas, nowUnixNanos())));
  return {};
}

}  // namespace bf::cluster
