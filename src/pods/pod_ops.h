#pragma once
// Per-pod reads and actions: the pure parts (URL grammar, argument checks, the
// diagnosis text), kept free of I/O so they can be tested with small fixtures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/kube/api.h"
#include "platform/kube/names.h"
#include "platform/kube/types.h"

namespace bf::pods {

// The path with `prefix` removed (when present), split at every "/". An empty rest
// gives one empty piece.
std::vector<std::string> routePieces(std::string_view path, std::string_view prefix);

struct PodRoute {
  std::string ns, name, action;  // action empty when absent
};
// /api/pod/{ns}/{name}[/action[/ignored...]]; nullopt for fewer than two pieces.
std::optional<PodRoute> parsePodRoute(std::string_view path);

// The log line count: the tail parameter when it is a positive base-10 integer,
// else 200.
int64_t tailLines(std::string_view tail);


// The diagnosis text from the pod, its listed events (a failed list passes an empty
// one) and the last log lines (or the error opening them).
std::string diagnosisEvents(const std::vector<kube::Event>& events);
std::string diagnosisAnalysis(const kube::Pod& pod);
std::string buildDiagnosis(const kube::Pod& pod, const std::vector<kube::Event>& events,
                           const Result<std::string>& logs);

}  // namespace bf::pods
