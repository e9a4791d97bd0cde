#include "cluster/hpas.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "cluster/rows.h"
#include "core/server.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/json/value.h"

namespace bf::cluster {

namespace {

int64_t stampSeconds(const json::Value& v) {
  if (!v.isString()) return 0;
  auto ns = parseRFC3339Nanos(v.asString());
  if (!ns) return 0;
  // Floor, so a stamp before 1970 still rounds toward the past.
  int64_t s = *ns / 1000000000LL;
  if (*ns % 1000000000LL < 0) --s;
  return s;
}

std::optional<int32_t> optInt(const json::Value& v) {
  if (!v.isNumber()) return std::nullopt;
  return static_cast<int32_t>(v.asInt());
}

std::optional<kube::Quantity> optQuantity(const json::Value& v) {
  std::string text;
  if (v.isString()) {
    text = v.asString();
  } else if (v.kind() == json::Value::Kind::Int) {
    text = std::to_string(v.asInt());
  } else {
    return std::nullopt;
  }
  auto q = kube::Quantity::parse(text);
  if (!q) return std::nullopt;
  return *q;
}

// `side` is "target" for a spec entry and "current" for a status entry.
HpaObject::Metric decodeMetric(const json::Value& m, std::string_view side) {
  HpaObject::Metric out;
  out.type = m["type"].asString();
  const auto& res = m["resource"];
  if (res.isObject()) {
    out.hasResource = true;
    out.resourceName = res["name"].asString();
    const auto& reading = res[side];
    out.averageUtilization = optInt(reading["averageUtilization"]);
    out.averageValue = optQuantity(reading["averageValue"]);
  }
  return out;
}

std::string percentText(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d%%", v);
  return buf;
}

}  // namespace

Result<std::vector<HpaObject>> decodeHPAList(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return Error("decode autoscalers: " + doc.error().text);
  if (!doc->isObject()) return Error("decode autoscalers: not a JSON object");
  const auto& items = (*doc)["items"];
  if (!items.isNull() && !items.isArray()) return Error("decode autoscalers: items is not a list");

  std::vector<HpaObject> out;
  if (items.isNull()) return out;
  out.reserve(items.asArray().size());
  for (const auto& it : items.asArray()) {
    HpaObject h;
    const auto& meta = it["metadata"];
    h.namespace_ = meta["namespace"].asString();
    h.name = meta["name"].asString();
    h.creationTimestamp = stampSeconds(meta["creationTimestamp"]);
    const auto& spec = it["spec"];
    h.refKind = spec["scaleTargetRef"]["kind"].asString();
    h.refName = spec["scaleTargetRef"]["name"].asString();
    h.minReplicas = optInt(spec["minReplicas"]);
    h.maxReplicas = static_cast<int32_t>(spec["maxReplicas"].asInt());
    for (const auto& m : spec["metrics"].asArray()) h.metrics.push_back(decodeMetric(m, "target"));
    const auto& status = it["status"];
    h.currentReplicas = static_cast<int32_t>(status["currentReplicas"].asInt());
    h.desiredReplicas = static_cast<int32_t>(status["desiredReplicas"].asInt());
    h.lastScaleTime = stampSeconds(status["lastScaleTime"]);
    for (const auto& m : status["currentMetrics"].asArray()) {
      h.currentMetrics.push_back(decodeMetric(m, "current"));
    }
    for (const auto& c : status["conditions"].asArray()) {
      kube::Condition cond;
      cond.type = c["type"].asString();
      cond.status = c["status"].asString();
      cond.reason = c["reason"].asString();
      cond.message = c["message"].asString();
      cond.lastTransitionTime = stampSeconds(c["lastTransitionTime"]);
      h.conditions.push_back(std::move(cond));
    }
    out.push_back(std::move(h));
  }
  return out;
}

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

void HPA::write(json::Writer& w) const {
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

HPA buildHPARow(const HpaObject& h, int64_t nowNanos) {
  HPA row;
  row.namespace_ = h.namespace_;
  row.name = h.name;
  row.refKind = h.refKind;
  row.refName = h.refName;
  row.minReplicas = h.minReplicas.value_or(0);
  row.maxReplicas = h.maxReplicas;
  row.currentReplicas = h.currentReplicas;
  row.desiredReplicas = h.desiredReplicas;
  row.age = ageAt(h.creationTimestamp, nowNanos);
  if (h.lastScaleTime != 0) row.lastScale = ageAt(h.lastScaleTime, nowNanos);

  // Current readings per resource name; a later status entry replaces an earlier one,
  // each reading on its own.
  std::map<std::string, int32_t> curPct;
  std::map<std::string, std::string> curValue;
  for (const auto& cm : h.currentMetrics) {
    if (!cm.hasResource) continue;
    if (cm.averageUtilization) curPct[cm.resourceName] = *cm.averageUtilization;
    if (cm.averageValue && !cm.averageValue->isZero()) {
      curValue[cm.resourceName] = cm.averageValue->toString();
    }
  }

  if (!h.metrics.empty()) {
    row.metrics.emplace();
    for (const auto& m : h.metrics) {
      HPAMetric hm;
      if (!m.hasResource) {
        hm.name = toLower(m.type);
        row.metrics->push_back(std::move(hm));
        continue;
      }
      hm.name = m.resourceName;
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
      } else if (auto v = curValue.find(hm.name); v != curValue.end()) {
        hm.current = v->second;
      } else {
        hm.current = "-";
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

std::vector<HPA> buildHPARows(const std::vector<HpaObject>& hpas, int64_t nowNanos) {
  std::vector<HPA> rows;
  rows.reserve(hpas.size());
  for (const auto& h : hpas) rows.push_back(buildHPARow(h, nowNanos));
  std::sort(rows.begin(), rows.end(), [](const HPA& a, const HPA& b) {
    if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
    return a.name < b.name;
  });
  return rows;
}

std::string encodeHPAs(const std::vector<HPA>& rows) { return encodeRows(rows); }

std::string hpaListPath(const std::string& ns) {
  if (ns.empty() || ns == "ALL") return "/apis/autoscaling/v2/horizontalpodautoscalers";
  return "/apis/autoscaling/v2/namespaces/" + urlEscapePath(ns) + "/horizontalpodautoscalers";
}

}  // namespace bf::cluster

namespace bf::core {

void Server::handleHPAs(Request& r, ResponseWriter& w) {
  const auto c = clients();
  const auto ctx = r.ctx.withTimeout(std::chrono::seconds(15));
  auto body = c.k8s->get(ctx, cluster::hpaListPath(r.query("ns")));
  if (!body) {
    writeError(w, 500, body.error().text);
    return;
  }
  auto hpas = cluster::decodeHPAList(*body);
  if (!hpas) {
    writeError(w, 500, hpas.error().text);
    return;
  }
  writeJSONRaw(w, 200, cluster::encodeHPAs(cluster::buildHPARows(*hpas, nowUnixNanos())));
}

}  // namespace bf::core
