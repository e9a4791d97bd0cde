/*
 * Checks which HTTP endpoints are found for a pod from its probes, annotations, container ports
 * and matching Services, and how the result is encoded as JSON. Pod and Service texts are decoded
 * first, then passed to discoverFrom, and show() turns the list into text. Since that text keeps
 * the order of the list, the expected strings fix the priority of the sources as well as their
 * content.
 */
#include "pods/endpoints.h"

#include <gtest/gtest.h>

#include "platform/kube/decode.h"

namespace bf::pods {
namespace {

// The fixtures go through the client's own decoders, as a real read does.
kube::Pod podOf(const std::string& text) {
  auto p = kube::decodePod(text);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure the
  // test goes on with an empty pod.
  EXPECT_TRUE(p.ok()) << text;
  return p.ok() ? *p : kube::Pod();
}

std::vector<kube::Service> servicesOf(const std::string& text) {
  auto l = kube::decodeServiceList(text);
  EXPECT_TRUE(l.ok()) << text;
  return l.ok() ? *l : std::vector<kube::Service>();
}

// One line for each endpoint, such as "http|8080|/healthz|readiness probe|readinessProbe|app". An
// endpoint without a container ends in a bare "|".
std::string show(const std::vector<Endpoint>& list) {
  std::string out;
  for (const auto& e : list) {
    out += e.scheme + "|" + std::to_string(e.port) + "|" + e.path + "|" + e.label + "|" + e.source +
           "|" + e.container + "\n";
  }
  return out;
}

// One pod carrying every source, with the duplicates and the misses the rules drop.
const char* kPod = R"({
  "metadata": {"name": "web-1", "labels": {"app": "web", "tier": "front"},
    "annotations": {"prometheus.io/port": "9102"}},
  "spec": {"containers": [
    {"name": "app",
     "ports": [{"name": "http", "containerPort": 8080},
               {"name": "web", "containerPort": 443},
               {"name": "Admin-HTTPS", "containerPort": 8443},
               {"containerPort": 9000, "protocol": "UDP"}],
     "readinessProbe": {"httpGet": {"path": "/healthz", "port": 8080}},
     "livenessProbe": {"httpGet": {"path": "/healthz", "port": "http"}},
     "startupProbe": {"httpGet": {"port": "nope", "path": "/start"}}},
    {"name": "side",
     "ports": [{"name": "http", "containerPort": 8081}],
     "readinessProbe": {"httpGet": {"scheme": "HTTPS", "port": 8443}},
     "livenessProbe": {"tcpSocket": {"port": 8081}},
     "initContainers": []}
  ], "initContainers": [{"name": "init", "ports": [{"name": "initp", "containerPort": 7000}]}]}
})";

// Of these Services web alone selects the pod: an empty or absent selector picks nothing, other
// wants a different value, and needs-label asks for a zone the pod lacks. Of web's ports, tls uses
// its targetPort 7443 and the UDP one is dropped. The name initp belongs to an init container and
// is not resolved, so byname falls back to its own port 81. The port named resolves to 8081, which
// is already listed.
const char* kServices = R"({"items": [
  {"metadata": {"name": "all"}, "spec": {"selector": {}, "ports": [{"port": 1111}]}},
  {"metadata": {"name": "none"}, "spec": {"ports": [{"port": 1112}]}},
  {"metadata": {"name": "other"}, "spec": {"selector": {"app": "api"}, "ports": [{"port": 1113}]}},
  {"metadata": {"name": "needs-label"}, "spec": {"selector": {"app": "web", "zone": "a"},
    "ports": [{"port": 1114}]}},
  {"metadata": {"name": "web"}, "spec": {"selector": {"app": "web"}, "ports": [
    {"name": "tls", "port": 443, "targetPort": 7443},
    {"name": "dns", "port": 53, "protocol": "UDP"},
    {"name": "byname", "port": 81, "targetPort": "initp"},
    {"name": "named", "port": 82, "targetPort": "http"},
    {"name": "plain", "port": 83, "protocol": "TCP"}]}}
]})";

TEST(Discovery, OrderDedupAndLabels) {
  auto got = discoverFrom(podOf(kPod), servicesOf(kServices));
  // Probes (readiness before liveness, container by container), the metrics
  // annotation, container ports, then Service ports; later duplicates are gone. The
  // named port "http" is the second container's 8081 (a later name wins).
  EXPECT_EQ(show(got),
            "http|8080|/healthz|readiness probe|readinessProbe|app\n"
            "http|8081|/healthz|liveness probe|livenessProbe|app\n"
            "https|8443|/|readiness probe|readinessProbe|side\n"
            "http|9102|/metrics|metrics|prometheus|\n"
            "http|8080|/|http|containerPort|app\n"
            "https|443|/|web|containerPort|app\n"
            "http|9000|/|port 9000|containerPort|app\n"
            "http|8081|/|http|containerPort|side\n"
            "https|7443|/|svc web|service|\n"
            "http|81|/|svc web|service|\n"
            "http|83|/|svc web|service|\n");
  // "Admin-HTTPS" on 8443 is dropped: the probe already gave https|8443|/.
}

TEST(Discovery, AnnotationsAndEdgeCases) {
  struct Case {
    const char* name;
    std::string pod;
    std::string want;
  };
  // An annotation's scheme stays as written, while a probe's HTTPS becomes https in the test
  // above. Port numbers that are not numeric, not positive or above 65535 give no endpoint and no
  // error.
  const Case cases[] = {
      {"scrape annotation with path and scheme as written",
       R"({"metadata":{"annotations":{"prometheus.io/port":"9100","prometheus.io/path":"/m",
          "prometheus.io/scheme":"HTTPS"}},"spec":{"containers":[]}})",
       "HTTPS|9100|/m|metrics|prometheus|\n"},
      {"non-numeric scrape port", R"({"metadata":{"annotations":{"prometheus.io/port":"abc"}}})",
       ""},
      {"scrape port out of range",
       R"({"metadata":{"annotations":{"prometheus.io/port":"70000"}}})", ""},
      {"container port zero and negative",
       R"({"spec":{"containers":[{"name":"c","ports":[{"containerPort":0},{"containerPort":-1}]}]}})",
       ""},
      {"probe without httpGet", R"({"spec":{"containers":[{"name":"c",
          "readinessProbe":{"exec":{"command":["true"]}},"livenessProbe":{"grpc":{"port":9}}}]}})",
       ""},
      {"probe path kept as declared, empty becomes /", R"({"spec":{"containers":[{"name":"c",
          "readinessProbe":{"httpGet":{"port":80,"path":"ready"}},
          "livenessProbe":{"httpGet":{"port":80}}}]}})",
       "http|80|ready|readiness probe|readinessProbe|c\n"
       "http|80|/|liveness probe|livenessProbe|c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(discoverFrom(podOf(c.pod), {})), c.want) << c.name;
  }
}

TEST(Discovery, NothingFoundIsNull) {
  // An empty list is written as null and not as [].
  EXPECT_EQ(encodeEndpoints({}), R"({"endpoints":null})");
  Endpoint e{"http", 80, "/", "svc a<b", "service", ""};
  EXPECT_EQ(encodeEndpoints({e}),
            R"({"endpoints":[{"scheme":"http","port":80,"path":"/","label":"svc a\u003cb","source":"service"}]})");
}

}  // namespace
}  // namespace bf::pods
