#pragma once
// Slim typed views of the Kubernetes objects the dashboard reads: only the fields it
// uses, decoded straight from the API's JSON. Time stamps are Unix seconds (0 when
// absent); optional numbers use std::optional.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kube/quantity.h"

namespace bf::kube {

// A resource list ("cpu" -> 500m) in the order the API gave it.
struct ResourceList {
  std::vector<std::pair<std::string, Quantity>> items;
  // The named entry, or a zero quantity when absent.
  Quantity get(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct OwnerReference {
  std::string kind, name, apiVersion;
  bool controller = false;
};

struct ObjectMeta {
  std::string name;
  std::string namespace_;
  int64_t creationTimestamp = 0;
  std::vector<std::pair<std::string, std::string>> labels;
  // Read for single objects only (a pod read by getPod): lists leave it empty, since
  // annotations can be large and no list reader needs them.
  std::vector<std::pair<std::string, std::string>> annotations;
  std::vector<OwnerReference> ownerReferences;
  // The label's value, or "" when the object has no such label.
  std::string label(std::string_view key) const;
  std::string annotation(std::string_view key) const;
  // First owner reference marked as controller, or nullptr.
  const OwnerReference* controllerRef() const;
};

struct Condition {
  std::string type, status, reason, message;
  int64_t lastTransitionTime = 0;
};

// A port given either as a number or as the name of a container port.
struct IntOrString {
  bool isName = false;
  int64_t number = 0;  // when !isName (0 when absent or neither kind)
  std::string name;    // when isName
};

// A probe's httpGet action (probes of other kinds are not kept).
struct HttpGetAction {
  std::string scheme, path;
  IntOrString port;
};

struct Container {
  std::string name;
  std::string image;
  ResourceList requests, limits;
  struct Port {
    std::string name, protocol;
    int32_t containerPort = 0;
  };
  std::vector<Port> ports;
  // The HTTP probes; read for single objects only, like annotations.
  std::optional<HttpGetAction> readinessProbe, livenessProbe, startupProbe;
};

struct ContainerState {
  bool present = false;
  std::string reason, message;
  int32_t exitCode = 0;  // terminated only
};

struct ContainerStatus {
  std::string name;
  bool ready = false;
  int32_t restartCount = 0;
  ContainerState waiting, running, terminated;
};

struct Pod {
  ObjectMeta meta;
  std::vector<Container> containers;  // regular containers, spec order
  std::vector<Container> initContainers;
  std::string nodeName;
  std::string phase;
  std::string podIP;
  std::vector<Condition> conditions;
  std::vector<ContainerStatus> containerStatuses;  // regular containers only
};

struct JobStatus {
  int32_t succeeded = 0, failed = 0, active = 0;
  int64_t startTime = 0, completionTime = 0;  // 0 when absent
  std::vector<Condition> conditions;
};

struct Job {
  ObjectMeta meta;
  std::optional<int32_t> completions;
  std::optional<int64_t> activeDeadlineSeconds;
  JobStatus status;
};

struct Event {
  ObjectMeta meta;
  struct {
    std::string kind, namespace_, name;
  } involvedObject;
  std::string reason, message, type;
  int64_t lastTimestamp = 0;
  int64_t lastTimestampNanos = 0;  // full precision, for ordering
  int64_t eventTime = 0;
  int32_t count = 0;
};

struct Node {
  ObjectMeta meta;
  ResourceList allocatable, capacity;
  std::vector<Condition> conditions;
  bool unschedulable = false;
};

struct Namespace {
  ObjectMeta meta;
  std::string phase;
};

// A Service: what selects its pods and the ports it forwards.
struct Service {
  ObjectMeta meta;
  std::vector<std::pair<std::string, std::string>> selector;  // spec.selector
  struct Port {
    std::string name, protocol;
    int32_t port = 0;
    IntOrString targetPort;
  };
  std::vector<Port> ports;
};

// A ReplicaSet: only its metadata (owner references lead to its Deployment).
struct ReplicaSet {
  ObjectMeta meta;
};

// A HorizontalPodAutoscaler (autoscaling/v2).
struct HorizontalPodAutoscaler {
  ObjectMeta meta;
  std::string refKind, refName;  // spec.scaleTargetRef
  std::optional<int32_t> minReplicas;
  int32_t maxReplicas = 0;
  int32_t currentReplicas = 0;
  int32_t desiredReplicas = 0;
  int64_t lastScaleTime = 0;  // 0 when it never scaled
  // A spec.metrics or status.currentMetrics entry; `hasResource` when it carries a
  // "resource" part (source type Resource). The reading is the "target" of a spec
  // entry and the "current" of a status entry.
  struct Metric {
    std::string type;
    bool hasResource = false;
    std::string resourceName;
    std::optional<int32_t> averageUtilization;
    std::optional<Quantity> averageValue;
  };
  std::vector<Metric> metrics;         // spec
  std::vector<Metric> currentMetrics;  // status
  std::vector<Condition> conditions;
};

// The node part of a kubelet's statistics summary (through the node proxy).
struct NodeSummary {
  struct Fs {
    int64_t availableBytes = 0, usedBytes = 0, capacityBytes = 0;
  };
  Fs fs;  // the root file system; zeros when the summary has none
};

struct ContainerMetrics {
  std::string name;
  ResourceList usage;
};

struct PodMetrics {
  ObjectMeta meta;
  std::vector<ContainerMetrics> containers;
};

struct NodeMetrics {
  ObjectMeta meta;
  ResourceList usage;
};

}  // namespace bf::kube
