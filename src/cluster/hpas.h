#pragma once
// The autoscaler list (autoscaling/v2): flat rows with display texts for each metric.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/writer.h"
#include "platform/kube/quantity.h"
#include "platform/kube/types.h"

namespace bf::cluster {

// The autoscaler as the API client decodes it.
using HpaObject = kube::HorizontalPodAutoscaler;

struct HPAMetric {
  std::string name;
  std::string current;
  std::string target;
  int32_t currentPct = -1;
  int32_t targetPct = -1;

  void write(json::Writer& w) const;
};

struct HPACond {
  std::string type, status, reason, message;

  void write(json::Writer& w) const;
};

struct HpaRow {
  std::string namespace_;
  std::string name;
  std::string refKind;
  std::string refName;
  int32_t minReplicas = 0;
  int32_t maxReplicas = 0;
  int32_t currentReplicas = 0;
  int32_t desiredReplicas = 0;
  std::optional<std::vector<HPAMetric>> metrics;   // null when spec.metrics is empty
  std::optional<std::vector<HPACond>> conditions;  // null when the status has none
  std::string age;
  std::string lastScale;  // empty when it never scaled

  void write(json::Writer& w) const;
};

HpaRow buildHPARow(const HpaObject& h, int64_t nowNanos);
// Rows sorted by namespace then name.
std::vector<HpaRow> buildHPARows(const std::vector<HpaObject>& hpas, int64_t nowNanos);
std::string encodeHPAs(const std::vector<HpaRow>& rows);
using HPA = HpaRow;  // the row's former name

// The namespace to list for the "ns" query: "" or "ALL" is every namespace.
std::string hpaNamespace(const std::string& query);

}  // namespace bf::cluster
