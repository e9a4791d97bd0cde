/*
 * Answers the page's SRE calls by checking path, action and method here and passing the rest to
 * the control plane through SreProxy. The item handlers split the path, accept a fixed set of
 * actions and end in sreForward, which adds the tenant, makes the call and copies the answer out.
 * Failures are returned as an error Reply; an empty Reply follows an answer already written to w.
 */
#include "sre/handlers.h"

#include <utility>

#include "core/server.h"
#include "platform/base/strings.h"

namespace bf::sre {

namespace {

using core::HttpError;
using core::Reply;
using core::Server;
using http::Request;
using http::ResponseWriter;

HttpError notFound() { return core::httpError(404, "not found"); }

}  // namespace

Query statusFilter(const Request& r) {
  Query q;
  // White space alone counts as no filter.
  std::string status(trimSpace(r.query("status")));
  if (!status.empty()) q["status"] = std::move(status);
  return q;
}

core::Reply handleSREConfig(const SreProxy* p, ResponseWriter& w) {
  json::Object o;
  o["configured"] = p != nullptr && p->configured();
  o["tenantId"] = p ? p->tenantID() : std::string();
  // A password written into the address stays on the server, like the token.
  o["baseURL"] = p ? redactURL(p->baseURL()) : std::string();
  core::writeJSON(w, 200, json::Value(std::move(o)));
  return {};
}

Reply handleSREIncidentItem(const SreProxy* p, Request& r, ResponseWriter& w) {
  auto item = splitItemPath(r.path, "/api/sre/incidents/");
  if (!item) return notFound();
  const std::string& a = item->action;
  // The action must equal one of these fixed words, so it can go into the upstream path unescaped,
  // unlike the id.
  const bool allowed = (a == "diagnose" && r.method == "POST") ||
                       (a == "diagnosis" && r.method == "GET") ||
                       (a == "propose" && r.method == "POST");
  if (!allowed) return notFound();
  return sreForward(p, r, w, r.method, "/api/v1/incidents/" + escapeSegment(item->id) + "/" + a,
                    {}, std::nullopt);
}

Reply handleSREProposalItem(const SreProxy* p, Request& r, ResponseWriter& w) {
  auto item = splitItemPath(r.path, "/api/sre/proposals/");
  if (!item) return notFound();
  const std::string& a = item->action;
  // Checked before the method, so an unknown action gets 400 even on a GET.
  if (a != "approve" && a != "reject") return core::httpError(400, "unsupported action");
  if (auto refusal = core::refuseMethod(r, {"POST"})) return *refusal;
  std::string body = r.body;
  if (p != nullptr && p->configured()) {  // else the 503 below, whatever the body
    // A body that is not a JSON object ends here with 400 and never reaches the control plane; a
    // blank one passes.
    auto stripped = withoutTenant(r.body);
    if (!stripped) return core::httpError(400, "bad body: " + stripped.error().text);
    body = std::move(*stripped);
  }
  return sreForward(p, r, w, "POST", "/api/v1/proposals/" + escapeSegment(item->id) + "/" + a, {},
                    body);
}

Reply sreForward(const SreProxy* p, Request& r, ResponseWriter& w, std::string_view method,
                 std::string_view path, const Query& params,
                 const std::optional<std::string>& body) {
  if (p == nullptr || !p->configured()) {
    return core::httpError(503, "SRE control plane is not configured");
  }
  // The tenant is the server's own; nothing the browser sends can choose another.
  Query q{{"tenantId", p->tenantID()}};
  for (const auto& [k, v] : params) q[k] = v;

  Context ctx = r.ctx.withTimeout(p->timeout());
  auto up = p->call(ctx, method, path, q, body);
  // Also covers calls refused before anything is sent, such as one with an unsupported scheme.
  if (!up.ok()) return core::httpError(502, "control plane unreachable: " + up.error().text);
  if (!finalStatus(up->status)) {
    return core::httpError(502, "control plane answered with the informational status " +
                                    std::to_string(up->status) + " instead of an answer");
  }

  w.header().set("Content-Type", "application/json");
  // Counted from the body as it stands after redaction, which may differ in length from what the
  // control plane sent.
  w.header().set("Content-Length", std::to_string(up->body.size()));
  w.writeHeader(up->status);
  w.write(up->body);
  return {};
}

}  // namespace bf::sre
