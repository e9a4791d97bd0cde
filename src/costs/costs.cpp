#include "costs/costs.h"

#include <chrono>
#include <cstdlib>

#include "core/server.h"
#include "platform/base/duration.h"
#include "platform/kube/kubeconfig.h"

namespace bf::costs {

proc::Env awsEnvFromKubeconfig(const std::string& path, const std::string& context) {
  if (path.empty()) return {};
  auto kc = kube::Kubeconfig::load(path);
  if (!kc) return {};
  auto cfg = kc->restConfig(context);
  if (!cfg || !cfg->exec) return {};
  proc::Env profile, region;
  for (const auto& [name, value] : cfg->exec->env) {
    if (name == "AWS_PROFILE" && !value.empty()) profile.emplace_back("AWS_PROFILE", value);
  }
  const auto& args = cfg->exec->args;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--region") continue;
    // The CLI reads AWS_DEFAULT_REGION; newer SDKs read AWS_REGION first. Setting both
    // keeps an inherited value of either from overriding the cluster's region.
    region.emplace_back("AWS_REGION", args[i + 1]);
    region.emplace_back("AWS_DEFAULT_REGION", args[i + 1]);
  }
  profile.insert(profile.end(), region.begin(), region.end());
  return profile;
}

proc::Env awsEnvFromKubeContext(const core::Server& s) {
  return awsEnvFromKubeconfig(s.kubeconfigPath(), s.currentContext());
}

Result<std::string> runAws(const Context& ctx, const std::vector<std::string>& args,
                           const proc::Env& env, Clock::duration timeout,
                           const std::string& program) {
  Context run = ctx.withTimeout(timeout);
  proc::RunOptions opts;
  // The aws tool needs its own settings and credentials and the proxies, no more.
  opts.pass = proc::kProxyEnv;
  opts.pass.push_back("AWS_*");
  opts.env = env;
  proc::RunResult res;
  auto r = proc::run(run, program, args, opts, &res);
  if (r) return std::move(r->out);
  std::string text;
  if (run.done() && !ctx.done()) {
    text = "aws timed out after " +
           formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  } else {
    text = friendlyAwsErr(res.err, r.error().text);
  }
  // A credential helper may echo what it was given; the answer must not carry it.
  std::vector<std::string> secrets;
  for (const char* name :
       {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_ACCESS_KEY_ID"}) {
    if (const char* v = std::getenv(name)) secrets.emplace_back(v);
    for (const auto& [k, v] : env) {
      if (k == name) secrets.push_back(v);
    }
  }
  return Error(redactValues(std::move(text), secrets));
}


// Neither report is cached: every request runs the tool again, under the request's
// context, so a browser that goes away also ends its `aws` child.
core::Reply handleCosts(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  CostWindow window = dailyCostWindow(std::chrono::system_clock::now());
  auto out = runAws(r.ctx, dailyCostArgs(window), awsEnvFromKubeContext(s));
  if (!out) return core::httpError(500, out.error().text);
  auto points = parseDailyCosts(*out);
  if (!points) return core::httpError(500, "parse error: " + points.error().text);
  core::writeJSONRaw(w, 200, encodeCostPoints(*points));
  return {};
}

core::Reply handleCostsByService(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  // Only a strictly parsed month reaches the tool, as dates we format ourselves.
  CostWindow window = costMonthWindow(r.query("month"), std::chrono::system_clock::now());
  auto out = runAws(r.ctx, serviceCostArgs(window), awsEnvFromKubeContext(s));
  if (!out) return core::httpError(500, out.error().text);
  auto services = parseServiceCosts(*out);
  if (!services) return core::httpError(500, "parse error: " + services.error().text);
  core::writeJSONRaw(w, 200, encodeServiceCosts(*services));
  return {};
}

}  // namespace bf::costs
