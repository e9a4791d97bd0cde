/*
 * Answers one assistant request from start to finish. A body that is malformed, lacks history or
 * names an unusable key or provider is refused first; only then are the cluster and pod snapshots
 * taken and joined into the system prompt. The chat loop gets that prompt and the posted history,
 * and its final text or error becomes the reply. Requests share one audit log, which
 * setCommandAudit must supply beforehand if commands are to be recorded.
 */
#include "assistant/gemini.h"

#include <chrono>

#include "assistant/routes.h"
#include "assistant/snapshot.h"
#include "core/audit.h"
#include "core/server.h"
#include "platform/base/strings.h"
#include "platform/json/writer.h"

namespace bf::assistant {

namespace {

constexpr auto kSnapshotTimeout = std::chrono::seconds(10);

std::shared_ptr<core::AuditLog> commandAudit;

}  // namespace

core::Reply handleGemini(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto req = decodeGeminiRequest(r.body);
  if (!req) return core::httpError(400, "bad body: " + req.error().text);
  if (req->history.empty()) return core::httpError(400, "history required");
  // Refused before any work: the key becomes a request header.
  if (!validApiKey(req->apiKey)) return core::httpError(400, kBadKeyText);

  // A request we refuse anyway costs no cluster calls.
  std::string provider = toLower(trimSpace(req->provider));
  if (provider.empty()) provider = "openrouter";
  if (provider != "openrouter") return core::httpError(400, "unknown provider: " + provider);

  const core::Clients clients = s.clients();
  std::string cluster;
  {
    // The deadline derives from the request's context, so a browser that leaves also ends the
    // snapshot; the pod snapshot below starts a fresh 10 seconds of its own.
    const ScopedContext c(r.ctx.withTimeout(kSnapshotTimeout));
    cluster = buildClusterContext(clients, c);
  }
  std::string pod;
  if (!req->pod.empty() && !req->ns.empty()) {
    const ScopedContext c(r.ctx.withTimeout(kSnapshotTimeout));
    pod = buildPodContext(clients, c, req->ns, req->pod);
  }
  const std::string system = buildSystemPrompt(cluster, pod);

  // Every command the model has run is on record, with its outcome.
  CommandAudit audit;
  // The lambda's copy keeps this log alive until the loop returns. With no log set, audit stays an
  // empty function.
  if (auto log = commandAudit) {
    audit = [&s, &r, log](const std::string& command, const CommandResult* outcome) {
      core::AuditEntry e;
      e.peer = r.remoteAddr;
      e.context = s.currentContext();
      e.action = "assistant command";
      e.target = "kubectl " + command;
      e.stage = outcome ? "done" : "attempt";
      if (outcome && outcome->error) e.error = *outcome->error;
      return log->write(e).ok();
    };
  }
  // The key lives only for this request: it is never stored or logged.
  auto res =
      chatLoop(r.ctx, s.kubeconfigPath(), provider, std::string(trimSpace(req->apiKey)),
               std::string(trimSpace(req->model)), req->maxTokens, system, std::move(req->history),
               audit);
  if (!res.ok()) return core::httpError(res.status, *res.error);
  json::Writer jw;
  jw.beginObject().member("text", res.text).member("provider", provider).endObject();
  core::writeJSONRaw(w, 200, jw.str());
  return {};
}

void setCommandAudit(std::shared_ptr<core::AuditLog> log) { commandAudit = std::move(log); }

}  // namespace bf::assistant
