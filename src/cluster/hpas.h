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

// The few fields of a HorizontalPodAutoscaler the rows use.
struct HpaObject {
  std::string namespace_;
  std::string name;
  int64_t creationTimestamp = 0;  // Unix seconds
  std::string refKind, refName;
  std::optional<int32_t> minReplicas;
  int32_t maxReplicas = 0;
  int32_t currentReplicas = 0;
  int32_t desiredReplicas = 0;
  int64_t lastScaleTime = 0;  // Unix seconds, 0 when it never scaled

  // A spec.metrics or status.currentMetrics entry; `hasResource` when it carries a
  // "resource" part (source type Resource).
  struct Metric {
    std::string type;
    bool hasResource = false;
    std::string resourceName;
    std::optional<int32_t> averageUtilization;
    std::optional<kube::Quantity> averageValue;
  };
  std::vector<Metric> metrics;         // spec: the target
  std::vector<Metric> currentMetrics;  // status: the current reading
  std::vector<kube::Condition> conditions;
};

// Decodes a HorizontalPodAutoscalerList body.
Result<std::vector<HpaObject>> decodeHPAList(std::string_view body);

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

struct HPA {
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

HPA buildHPARow(const HpaObject& h, int64_t nowNanos);
// Rows sorted by namespace then name.
std::vector<HPA> buildHPARows(const std::vector<HpaObject>& hpas, int64_t nowNanos);
std::string encodeHPAs(const std::vector<HPA>& rows);

// The list path for a namespace ("" or "ALL": every namespace).
std::string hpaListPath(const std::string& ns);

}  // namespace bf::cluster
