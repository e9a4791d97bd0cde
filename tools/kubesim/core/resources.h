#pragma once
// The resource types kubesim serves, with the discovery facts kubectl needs.
#include <string>
#include <string_view>
#include <vector>

namespace bf::kubesim {

struct ResourceInfo {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural, as in the URL
  std::string singular;
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> shortNames;
  std::vector<std::string> verbs;
  std::vector<std::string> categories;

  // "v1" or "apps/v1".
  std::string groupVersion() const;
  std::string listKind() const { return kind + "List"; }
  // Identity inside the store: "apps/deployments", "/pods".
  std::string key() const { return group + "/" + resource; }
};

// Every served resource, core group first, in discovery order.
const std::vector<ResourceInfo>& allResources();
// The served group/versions other than core "v1", in discovery order.
std::vector<std::string> servedGroupVersions();

const ResourceInfo* findResource(std::string_view group, std::string_view version,
                                 std::string_view resource);
// By kind; apiVersion may be empty (then the first kind of that name wins, which
// prefers core Pods over PodMetrics).
const ResourceInfo* findKind(std::string_view apiVersion, std::string_view kind);

}  // namespace bf::kubesim
