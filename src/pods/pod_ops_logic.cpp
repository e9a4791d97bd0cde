/*
 * Turns pod URLs into route parts, reads the log line count and composes the diagnosis text,
 * working from its arguments alone. parsePodRoute builds on routePieces, and buildDiagnosis joins
 * what diagnosisEvents and diagnosisAnalysis return with the logs. Unusable input becomes nullopt,
 * the default count or a placeholder line, so callers have no error to handle.
 */
#include <cerrno>
#include <cstdlib>

#include "core/health.h"
#include "platform/base/strings.h"
#include "pods/pod_ops.h"

namespace bf::pods {

std::vector<std::string> routePieces(std::string_view path, std::string_view prefix) {
  if (startsWith(path, prefix)) path.remove_prefix(prefix.size());
  return split(path, "/");
}

std::optional<PodRoute> parsePodRoute(std::string_view path) {
  auto parts = routePieces(path, "/api/pod/");
  // Empty pieces count too: "/api/pod/a/" is a route with an empty name, while "/api/pod/a" is
  // none.
  if (parts.size() < 2) return std::nullopt;
  PodRoute r{parts[0], parts[1], {}};
  if (parts.size() > 2) r.action = parts[2];
  return r;
}

int64_t tailLines(std::string_view tail) {
  constexpr int64_t kDefault = 200;
  if (tail.empty()) return kDefault;
  std::string s(tail);
  // strtoll accepts leading blanks; a base-10 parse of the whole text does not.
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f') {
    return kDefault;
  }
  // strtoll reports overflow through errno and never clears it, so an old value would spoil a good
  // number. "50x" stops at the x and gives 200.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v <= 0) return kDefault;
  return v;
}

std::string diagnosisEvents(const std::vector<kube::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.type != "Warning") continue;
    out += "  * " + e.reason + ": " + e.message + "\n";
  }
  if (out.empty()) out = "  No critical events.\n";
  return out;
}

std::string diagnosisAnalysis(const kube::Pod& pod) {
  const core::PodCounts counts = core::podCounts(pod);
  const int32_t restarts = counts.restarts;
  std::string out;
  if (restarts > 5) out += "  [!] High restarts - app likely crashing on init.\n";
  if (pod.phase == "Pending") out += "  [!] Pending - check node capacity / PVC.\n";
  if (pod.phase == "Running" && counts.ready != counts.total) {
    out += "  [!] Running but not Ready - readiness probe failing or app still starting.\n";
  }
  // Three restarts on a running, ready pod match no case, so the analysis is then empty.
  if (restarts == 0 && pod.phase == "Running" && counts.ready == counts.total) {
    out += "  No issues detected.\n";
  }
  return out;
}

std::string buildDiagnosis(const kube::Pod& pod, const std::vector<kube::Event>& events,
                           const Result<std::string>& logs) {
  std::string out = "[EVENTS]\n";
  out += diagnosisEvents(events);
  out += "\n[ANALYSIS]\n";
  out += diagnosisAnalysis(pod);
  out += "\n[LOGS]\n";
  if (logs.ok()) {
    out += *logs;
  } else {
    out += "  (logs unavailable: " + logs.error().text + ")\n";
  }
  return out;
}

}  // namespace bf::pods
