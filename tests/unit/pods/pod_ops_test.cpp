/*
 * Checks the text and parsing steps behind the pod endpoints: splitting a request path, reading a
 * log tail count, refusing names that would act as flags or path parts, and composing the
 * diagnosis text. No cluster is contacted; two small helpers build pods and events in memory and
 * the tests hand them straight to the functions. Expected texts are compared whole, so a changed
 * word or newline in the output fails here. The analysis is checked alone first and then inside
 * the three-section report, where its lines must appear unchanged.
 */
#include "pods/pod_ops.h"

#include <gtest/gtest.h>

#include "core/health.h"
#include "core/kubectl.h"
#include "platform/kube/api.h"
#include "platform/kube/names.h"

namespace bf::pods {
namespace {

// The slash after the namespace decides acceptance: "/api/pod/default/" yields namespace "default"
// and an empty name, while "/api/pod/default" yields nothing. Segments after the action are
// dropped. Empty segments are passed through as they are; refusing them is left to
// checkObjectPath, tested further down.
TEST(PodRoute, Grammar) {
  struct Case {
    std::string path;
    bool ok;
    std::string ns, name, action;
  };
  const Case cases[] = {
      {"/api/pod/default/web-1", true, "default", "web-1", ""},
      {"/api/pod/default/web-1/logs", true, "default", "web-1", "logs"},
      {"/api/pod/default/web-1/logs/extra", true, "default", "web-1", "logs"},
      {"/api/pod/default/", true, "default", "", ""},
      {"/api/pod//x/yaml", true, "", "x", "yaml"},
      {"/api/pod/default", false, "", "", ""},
      {"/api/pod/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parsePodRoute(c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) continue;
    EXPECT_EQ(r->ns, c.ns) << c.path;
    EXPECT_EQ(r->name, c.name) << c.path;
    EXPECT_EQ(r->action, c.action) << c.path;
  }
}

TEST(Logs, TailAndQuery) {
  // The whole text must be a positive decimal that fits in 64 bits, otherwise the default of 200
  // applies. "12x" and " 5" are not read in part, a leading plus is accepted, and the twenty-digit
  // value overflows and so also gives 200.
  const std::pair<std::string, int64_t> cases[] = {
      {"", 200},    {"50", 50},  {"abc", 200},
      {"0", 200},   {"-5", 200}, {"+7", 7},
      {"12x", 200}, {" 5", 200}, {"99999999999999999999", 200},
      {"1", 1},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tailLines(in), want) << in;
}

// Two separate guards: looksLikeFlag catches a value that a command line would read as an option,
// and checkObjectPath catches one that would change the meaning of a URL path, such as ".." or a
// percent sign.
TEST(Checks, NamesThatCouldMisdirect) {
  EXPECT_TRUE(core::looksLikeFlag("-o"));
  EXPECT_TRUE(core::looksLikeFlag("--kubeconfig=/x"));
  EXPECT_FALSE(core::looksLikeFlag("web-1"));
  EXPECT_FALSE(core::looksLikeFlag(""));

  EXPECT_TRUE(kube::checkObjectPath("default", "web-1").ok());
  struct Case {
    std::string ns, name, err;
  };
  const Case cases[] = {
      {"default", "", "resource name may not be empty"},
      {"", "web-1", "an empty namespace may not be set when a resource name is provided"},
      {"..", "web-1", "invalid namespace \"..\": [may not be '..']"},
      {"default", ".", "invalid resource name \".\": [may not be '.']"},
      {"default", "a%2f", "invalid resource name \"a%2f\": [may not contain '%']"},
  };
  for (const auto& c : cases) {
    auto st = kube::checkObjectPath(c.ns, c.name);
    // Fatal on purpose, because error() is read on the next line and only a failed status has one.
    ASSERT_FALSE(st.ok()) << c.ns << "/" << c.name;
    EXPECT_EQ(st.error().text, c.err);
  }
}

// Builds one container status per pair of readiness and restart count. An empty list gives a pod
// with no statuses at all. Container specs and waiting states stay at their defaults, so a test
// that needs them fills them in afterwards.
kube::Pod pod(const std::string& phase, std::vector<std::pair<bool, int32_t>> statuses) {
  kube::Pod p;
  p.meta.name = "web-1";
  p.phase = phase;
  for (auto [ready, restarts] : statuses) {
    kube::ContainerStatus cs;
    cs.ready = ready;
    cs.restartCount = restarts;
    p.containerStatuses.push_back(cs);
  }
  return p;
}

kube::Event event(const std::string& type, const std::string& reason, const std::string& msg) {
  kube::Event e;
  e.type = type;
  e.reason = reason;
  e.message = msg;
  return e;
}

// Restarts are summed over the containers and flagged above 5 in any phase tried here, so 3+3
// counts as high and 2+3 does not. The not-ready line needs a Running pod with a status that is
// not ready. An empty result is an outcome of its own: a running pod with a few restarts, or a
// succeeded one, gets neither a warning nor the all-clear.
TEST(Diagnosis, Analysis) {
  const std::string high = "  [!] High restarts - app likely crashing on init.\n";
  const std::string pending = "  [!] Pending - check node capacity / PVC.\n";
  const std::string notReady =
      "  [!] Running but not Ready - readiness probe failing or app still starting.\n";
  const std::string fine = "  No issues detected.\n";
  struct Case {
    std::string name;
    kube::Pod p;
    std::string want;
  };
  const Case cases[] = {
      {"restarts 3+3 is high", pod("Running", {{true, 3}, {true, 3}}), high},
      {"restarts summing to 5 is not", pod("Running", {{true, 2}, {true, 3}}), ""},
      {"running one of two ready", pod("Running", {{true, 0}, {false, 0}}), notReady},
      {"healthy", pod("Running", {{true, 0}}), fine},
      {"pending", pod("Pending", {}), pending},
      {"failed with restarts", pod("Failed", {{false, 9}}), high},
      {"succeeded", pod("Succeeded", {{false, 0}}), ""},
      {"crashing and not ready", pod("Running", {{false, 7}}), high + notReady},
      {"running, no statuses yet", pod("Running", {}), fine},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosisAnalysis(c.p), c.want) << c.name;
}

// Waiting reasons across phases: an image that cannot be pulled is named as such in any
// phase, and takes the place of the capacity hint for a Pending pod.
TEST(Diagnosis, WaitingReasonsAcrossPhases) {
  const std::string pending = "  [!] Pending - check node capacity / PVC.\n";
  // Builds the expected line for one reason; container name and image are fixed to the values set
  // in the loop below.
  auto image = [](const std::string& reason) {
    return "  [!] Image pull failing (" + reason +
           ") for container web image registry.local/web:9.9 - check the image name, tag and "
           "registry credentials.\n";
  };
  const std::string notReady =
      "  [!] Running but not Ready - readiness probe failing or app still starting.\n";
  struct Case {
    std::string reason, phase, want;
  };
  const Case cases[] = {
      {"ImagePullBackOff", "Pending", image("ImagePullBackOff")},
      {"ErrImagePull", "Pending", image("ErrImagePull")},
      {"InvalidImageName", "Pending", image("InvalidImageName")},
      {"ErrImageNeverPull", "Pending", image("ErrImageNeverPull")},
      // A new image that will not pull while the pod was running before.
      {"ImagePullBackOff", "Running", image("ImagePullBackOff") + notReady},
      {"ErrImagePull", "Failed", image("ErrImagePull")},
      // Other waiting reasons keep the phase's own hint.
      {"ContainerCreating", "Pending", pending},
      {"CrashLoopBackOff", "Running", notReady},
      {"", "Pending", pending},
  };
  for (const auto& c : cases) {
    // One container, not ready and without restarts: the restart line cannot appear, and each
    // Running case must also carry the not-ready line.
    kube::Pod p = pod(c.phase, {{false, 0}});
    kube::Container web;
    web.name = "web";
    // The image is set only on the container spec, not on the status, so the image in the message
    // has to come from here.
    web.image = "registry.local/web:9.9";
    p.containers.push_back(web);
    p.containerStatuses[0].name = "web";
    // An empty reason stands for a container that is not waiting, which leaves the Pending pod
    // with its capacity hint.
    p.containerStatuses[0].waiting.present = !c.reason.empty();
    p.containerStatuses[0].waiting.reason = c.reason;
    EXPECT_EQ(diagnosisAnalysis(p), c.want) << c.reason << " / " << c.phase;
  }
}

TEST(Diagnosis, WholeText) {
  auto healthy = pod("Running", {{true, 0}});
  // The only event has type Normal, so the events section reports nothing critical.
  EXPECT_EQ(buildDiagnosis(healthy, {event("Normal", "Pulled", "ok")},
                           Result<std::string>(std::string("line1\nline2\n"))),
            "[EVENTS]\n  No critical events.\n\n[ANALYSIS]\n  No issues detected.\n\n[LOGS]\n"
            "line1\nline2\n");

  // Six restarts and an unready container trigger both analysis lines. Of the three events only
  // the two Warning ones are listed, in their given order, and the failed log read puts its error
  // text in the logs section instead of failing the report.
  auto crashing = pod("Running", {{false, 6}});
  std::vector<kube::Event> events = {event("Warning", "BackOff", "Back-off restarting"),
                                     event("Normal", "Pulled", "pulled"),
                                     event("Warning", "Unhealthy", "probe failed")};
  EXPECT_EQ(
      buildDiagnosis(crashing, events,
                     Result<std::string>(Error("a container name must be "
                                               "specified for pod web-1"))),
      "[EVENTS]\n  * BackOff: Back-off restarting\n  * Unhealthy: probe failed\n\n[ANALYSIS]\n"
      "  [!] High restarts - app likely crashing on init.\n"
      "  [!] Running but not Ready - readiness probe failing or app still starting.\n\n"
      "[LOGS]\n  (logs unavailable: a container name must be specified for pod web-1)\n");

  // A running, fully ready pod with a few restarts has an empty analysis section, and
  // a log without a final newline is kept as it is.
  EXPECT_EQ(buildDiagnosis(pod("Running", {{true, 2}}), {}, Result<std::string>(std::string("x"))),
            "[EVENTS]\n  No critical events.\n\n[ANALYSIS]\n\n[LOGS]\nx");
  // The kind is part of the selector because events of another kind of object with the same name
  // would match on the name alone.
  EXPECT_EQ(core::podEventSelector("web-1"), "involvedObject.name=web-1,involvedObject.kind=Pod");
}

}  // namespace
}  // namespace bf::pods
