#pragma once
// Connection settings for one cluster and user: where the API server is and how to
// authenticate to it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf::kube {

// What of our environment kubectl and the credential plugins it or we run may see, on
// top of the base every child gets: the proxies, and the settings of the cloud tools
// that issue cluster credentials (aws, gcloud's plugin, kubelogin and the OIDC
// helpers, which open a browser). Our own secrets are none of these.
inline const std::vector<std::string> kCredentialEnv = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
    "ALL_PROXY", "all_proxy", "AWS_*", "AZURE_*", "AAD_*", "GOOGLE_*", "CLOUDSDK_*",
    "USE_GKE_GCLOUD_AUTH_PLUGIN", "KUBECACHEDIR", "XDG_*", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "DISPLAY", "BROWSER"};

struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string apiVersion;  // client.authentication.k8s.io/v1 or v1beta1
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;
};

struct RestConfig {
  std::string host;  // "https://127.0.0.1:6443" (a path prefix is kept)
  std::string caPem;
  std::string clientCertPem, clientKeyPem;
  bool insecureSkipTLSVerify = false;
  std::string tlsServerName;
  std::string bearerToken;
  std::string tokenFile;  // re-read when it changes (rotated service-account tokens)
  std::string username, password;
  std::optional<ExecConfig> exec;
  std::string proxyUrl;
  std::string namespace_;  // the context's default namespace
  std::string userAgent = "brackenfold";
};

}  // namespace bf::kube
