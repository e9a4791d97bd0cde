/*
 * Holds the decisions behind the owner and patch requests, with no cluster access of its own: the
 * ReplicaSet read is passed in as a function. For an owner request, resolveTopOwner picks the
 * controller and encodeOwnerAnswer writes it with the containers' current resources. For a patch,
 * parsePatchRoute and decodePatchRequest turn the path and body into structs, and patchArgs checks
 * them and builds the kubectl arguments. Throughout the patch path an empty string means that a
 * value was not given.
 */
#include "platform/base/strings.h"
#include "platform/json/members.h"
#include "platform/json/writer.h"
#include "platform/kube/quantity.h"
#include "pods/owner.h"

namespace bf::pods {

Result<TopOwner> resolveTopOwner(const std::vector<kube::OwnerReference>& refs,
                                 const ReplicaSetOwners& readReplicaSet) {
  if (refs.empty()) return Error(kNoOwner);
  // The first reference, controller or not.
  const auto& first = refs.front();
  // Other kinds, such as StatefulSet or DaemonSet, are returned without a further read.
  if (first.kind != "ReplicaSet") return TopOwner{first.kind, first.name};
  // A ReplicaSet made by hand (or one we cannot read) is patched itself. One level
  // only: a Job owned by a CronJob never gets here and stays the Job.
  auto rsOwners = readReplicaSet(first.name);
  if (!rsOwners || rsOwners->empty()) return TopOwner{"ReplicaSet", first.name};
  // For example, a pod owned by ReplicaSet web-5d9, itself owned by Deployment web, gives
  // Deployment web.
  return TopOwner{rsOwners->front().kind, rsOwners->front().name};
}

namespace {

// Writes only the quantities that are set, so a missing limit differs from a limit of zero; with
// neither set the result is {}.
void writeQty(json::Writer& w, const kube::ResourceList& list) {
  w.beginObject();
  for (const char* name : {"cpu", "memory"}) {
    if (list.has(name)) w.member(name, list.get(name).toString());
  }
  w.endObject();
}

}  // namespace

std::string encodeOwnerAnswer(const std::string& ns, const TopOwner& owner,
                              const std::vector<kube::Container>& containers) {
  json::Writer w;
  w.beginObject();
  w.member("namespace", ns).member("kind", owner.kind).member("name", owner.name);
  w.key("containers").beginArray();
  for (const auto& c : containers) {
    w.beginObject().member("name", c.name);
    w.key("requests");
    writeQty(w, c.requests);
    w.key("limits");
    writeQty(w, c.limits);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

// "/api/owner/shop/Deployment/web/patch" loses its prefix and splits into shop, Deployment, web
// and patch. The size test must come first, since parts[3] is read right after it.
std::optional<PatchRoute> parsePatchRoute(std::string_view path) {
  if (startsWith(path, "/api/owner/")) path.remove_prefix(std::string_view("/api/owner/").size());
  auto parts = split(path, "/");
  if (parts.size() < 4 || parts[3] != "patch") return std::nullopt;
  return PatchRoute{parts[0], parts[1], parts[2]};
}

namespace {

Status takePair(const json::Value& body, const std::string& key, ResourcePair* out) {
  const auto& v = body[key];
  // A null leaves both strings empty, so the pair counts as not given.
  if (v.isNull()) return {};
  if (!v.isObject()) return Error(key + " must be an object");
  const std::string where = key + ".";
  if (auto s = json::takeString(v, "cpu", &out->cpu, where); !s) return s;
  return json::takeString(v, "memory", &out->memory, where);
}

}  // namespace

Result<PatchRequest> decodePatchRequest(const json::Value& body) {
  PatchRequest req;
  if (auto s = json::takeString(body, "container", &req.container); !s) return s.error();
  if (auto s = takePair(body, "requests", &req.requests); !s) return s.error();
  if (auto s = takePair(body, "limits", &req.limits); !s) return s.error();
  const auto& dry = body["dryRun"];
  // The type is tested before asBool is called, so the string "true" is refused and not converted.
  if (!dry.isNull() && !dry.isBool()) return Error("dryRun must be a boolean");
  req.dryRun = dry.asBool();
  return req;
}

namespace {

// Gives "cpu=250m,memory=512Mi", "cpu=250m" alone, or an empty string, which tells patchArgs to
// leave the flag out.
std::string resourceList(const ResourcePair& p) {
  std::vector<std::string> items;
  if (!p.cpu.empty()) items.push_back("cpu=" + p.cpu);
  if (!p.memory.empty()) items.push_back("memory=" + p.memory);
  return join(items, ",");
}

}  // namespace

Status checkPatchQuantities(const PatchRequest& req) {
  // The values reach kubectl inside "cpu=...,memory=..." lists: anything but a plain
  // quantity could set another resource ("100m,memory=77Mi") or mean nothing at all.
  const std::pair<const char*, const std::string*> values[] = {
      {"requests.cpu", &req.requests.cpu},
      {"requests.memory", &req.requests.memory},
      {"limits.cpu", &req.limits.cpu},
      {"limits.memory", &req.limits.memory},
  };
  for (const auto& [name, v] : values) {
    // Not given, so there is nothing to check; patchArgs decides whether enough was given overall.
    if (v->empty()) continue;
    auto q = kube::Quantity::parse(*v);
    // "-250m" parses but has a milli value of -250 and is refused, while "0" passes.
    if (!q || q->milliValue() < 0) {
      return Error(std::string(name) + ": " + quoteGo(*v) +
                   " is not a quantity (like 250m, 1.5, 512Mi or 2Gi)");
    }
  }
  return {};
}

// The quantities are checked before they are joined into lists. Deployment web in shop with a CPU
// request of 250m becomes: set resources -n shop deployment/web --requests=cpu=250m.
Result<std::vector<std::string>> patchArgs(const PatchRoute& route, const PatchRequest& req) {
  if (auto st = checkPatchQuantities(req); !st) return st.error();
  std::vector<std::string> args = {"set", "resources", "-n", route.ns,
                                   toLower(route.kind) + "/" + route.name};
  if (!req.container.empty()) {
    args.push_back("-c");
    args.push_back(req.container);
  }
  bool any = false;
  if (auto r = resourceList(req.requests); !r.empty()) {
    args.push_back("--requests=" + r);
    any = true;
  }
  if (auto l = resourceList(req.limits); !l.empty()) {
    args.push_back("--limits=" + l);
    any = true;
  }
  // A container name alone does not count as a change, so such a request ends here and kubectl is
  // not run.
  if (!any) return Error(kNothingToSet);
  return args;
}

}  // namespace bf::pods
