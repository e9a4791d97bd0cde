/*
 * Decides what a request may do and records what came of it, before and around the real handlers.
 * guardAccess() builds one Guard shared by all requests; its serve() asks actionOf() what the
 * request would change, and that answer steers the login refusals, the read-only check and the
 * logging. With an audit log, an action's handler runs after an attempt line and answers through
 * an AuditWriter, whose finish() must be called once the handler has returned. The Guard keeps the
 * token, its session value and the throttle from one request to the next.
 */
#include "core/access.h"

#include <cstdio>
#include <vector>

#include "core/server.h"
#include "platform/base/strings.h"
#include "platform/http/secrets.h"
#include "platform/json/value.h"

namespace bf::core {

// ---- actions

namespace {

// The path must start with the prefix, which callers test first: remove_prefix() past the end is
// undefined. "/api/pod/shop/web-1" gives "shop" and "web-1".
std::vector<std::string> piecesAfter(std::string_view path, std::string_view prefix) {
  path.remove_prefix(prefix.size());
  return split(path, "/");
}

std::string textMember(const json::Value& body, std::string_view key) {
  if (!body.isObject()) return {};
  const json::Value& v = body[key];
  return v.kind() == json::Value::Kind::String ? std::string(trimSpace(v.asString())) : "";
}

// Only a JSON integer counts: a port sent as the string "8080" gives "", and podTarget() then
// leaves the port out.
std::string intMember(const json::Value& body, std::string_view key) {
  if (!body.isObject()) return {};
  const json::Value& v = body[key];
  return v.kind() == json::Value::Kind::Int ? std::to_string(v.asInt()) : "";
}

// "pod ns/name:port" from a body naming a pod and a port.
std::string podTarget(const http::Request& r, std::string_view portKey) {
  // A body that does not parse becomes a null value and the target just "pod /", so the request
  // still counts as an action and is still checked and logged.
  auto body = json::parse(r.body);
  json::Value v = body ? *body : json::Value();
  std::string t = "pod " + textMember(v, "namespace") + "/" + textMember(v, "pod");
  std::string port = intMember(v, portKey);
  if (!port.empty()) t += ":" + port;
  return t;
}

}  // namespace

// Runs before the handler and so reads path and body itself. A request that gets nullopt skips
// both the read-only check and the action's audit lines, so a new route that changes something
// needs a branch here.
std::optional<Action> actionOf(const http::Request& r) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  if (startsWith(p, "/api/pod/")) {
    auto parts = piecesAfter(p, "/api/pod/");
    // An empty third piece still means the pod itself; a filled one, as in
    // "/api/pod/shop/web-1/x", is no delete.
    if (m == "DELETE" && parts.size() >= 2 && (parts.size() == 2 || parts[2].empty())) {
      return Action{"delete", "pod " + parts[0] + "/" + parts[1]};
    }
    return std::nullopt;
  }
  if (startsWith(p, "/api/namespace/")) {
    auto parts = piecesAfter(p, "/api/namespace/");
    if (m == "DELETE" && parts.size() >= 2 && parts[1] == "cleanse") {
      return Action{"cleanse", "namespace " + parts[0]};
    }
    return std::nullopt;
  }
  // The method is not tested: whatever asks for this path counts as a shell.
  if (p == "/api/shell") {
    std::string t = "pod " + r.query("ns") + "/" + r.query("pod");
    if (!r.query("container").empty()) t += " container " + r.query("container");
    return Action{"shell", t};
  }
  if (p == "/api/portforward" && m == "POST") {
    return Action{"port-forward start", podTarget(r, "podPort")};
  }
  if (startsWith(p, "/api/portforward/") && m == "DELETE") {
    // 17 is the length of "/api/portforward/", so what remains is the id alone; change both
    // together.
    return Action{"port-forward stop", "port-forward " + p.substr(17)};
  }
  if (startsWith(p, "/api/owner/") && m == "POST") {
    auto parts = piecesAfter(p, "/api/owner/");
    // The target puts the second piece first: "/api/owner/shop/Deployment/web/patch" becomes
    // "Deployment shop/web".
    if (parts.size() < 4 || parts[3] != "patch") return std::nullopt;
    // A dry run only shows the command: it changes nothing.
    auto body = json::parse(r.body);
    // Only the boolean true makes a dry run. With "dryRun": "true", or a body that does not parse,
    // the request is still treated as a patch.
    if (body && body->isObject() && (*body)["dryRun"].kind() == json::Value::Kind::Bool &&
        (*body)["dryRun"].asBool()) {
      return std::nullopt;
    }
    return Action{"patch", parts[1] + " " + parts[0] + "/" + parts[2]};
  }
  if (p == "/api/probe" && m == "POST") return Action{"probe", podTarget(r, "port")};
  if (p == "/api/loadtest" && m == "POST") return Action{"load test", podTarget(r, "port")};
  if (p == "/api/contexts/switch" && m == "POST") {
    auto body = json::parse(r.body);
    return Action{"context switch", "context " + textMember(body ? *body : json::Value(), "context"),
                  false};
  }
  if (startsWith(p, "/api/sre/proposals/") && m == "POST") {
    auto parts = piecesAfter(p, "/api/sre/proposals/");
    if (parts.size() >= 2 && (parts[1] == "approve" || parts[1] == "reject")) {
      return Action{"sre " + parts[1], "proposal " + parts[0]};
    }
    return std::nullopt;
  }
  if ((p == "/api/sre/policy/pause" || p == "/api/sre/policy/resume") && m == "POST") {
    return Action{p == "/api/sre/policy/pause" ? "sre pause" : "sre resume", "policy"};
  }
  return std::nullopt;
}

// ---- the wrapper

namespace {

// The slash matters: "/apiary" is not an API path. The answer picks between a plain 401 and the
// login page, and keeps "?token=" logins off the API.
bool isApi(std::string_view path) { return path == "/api" || startsWith(path, "/api/"); }

// The sender came over TLS, directly or through a proxy that says so.
bool overTls(const http::Request& r) {
  if (r.tls) return true;
  std::string proto = r.header("X-Forwarded-Proto");
  // Proxies may chain values: "https, http" is cut at the comma and gives "https". Without a comma
  // find() returns npos and the whole value is kept.
  proto = toLower(trimSpace(proto.substr(0, proto.find(','))));
  return proto == "https";
}

// The text of an error answer's body: {"error": text}, else its first line.
std::string errorText(std::string_view body) {
  if (auto v = json::parse(body); v && v->isObject() &&
                                  (*v)["error"].kind() == json::Value::Kind::String) {
    return (*v)["error"].asString();
  }
  return std::string(trimSpace(body.substr(0, body.find('\n'))));
}

// Records an action's outcome before its answer leaves: success answers as their head
// is written, error answers once the handler is done (their text comes in the body),
// a WebSocket as it opens and again as it closes.
class AuditWriter : public http::ResponseWriter {
 public:
  AuditWriter(http::ResponseWriter& in, AuditLog& log, AuditEntry base)
      : in_(in), log_(log), base_(std::move(base)) {}

  http::Headers& header() override { return in_.header(); }
  void writeHeader(int status) override {
    // The first status decides; a later call changes neither the log nor the answer.
    if (decided_) return;
    decided_ = true;
    status_ = status;
    if (status >= 400) {
      held_ = true;
      return;
    }
    record("done", status, {});
    in_.writeHeader(status);
  }
  bool write(std::string_view data) override {
    if (!decided_) writeHeader(200);
    if (held_) {
      // Error bodies are short; a long one is passed on as it comes.
      if (heldBody_.size() + data.size() <= kHoldBytes) {
        heldBody_.append(data);
        return true;
      }
      release();
    }
    return in_.write(data);
  }
  // While an error is held nothing has gone out, so there is nothing to flush and the handler is
  // told all is well.
  bool flush() override { return held_ ? true : in_.flush(); }
  // True for a held answer too, although the client has seen nothing yet: the status is already
  // settled.
  bool headerWritten() const override { return decided_ || in_.headerWritten(); }
  Result<std::shared_ptr<http::WebSocket>> upgradeWebSocket(std::string_view p) override {
    // Logged before the call because the upgrade itself sends the 101. If it fails, the error is
    // kept for finish().
    record("done", 101, {});
    auto ws = in_.upgradeWebSocket(p);
    if (ws.ok()) {
      opened_ = std::chrono::steady_clock::now();
      upgraded_ = true;
    } else {
      upgradeError_ = ws.error().text;
    }
    return ws;
  }

  // After the handler returned.
  void finish() {
    // One ending at most: a held error is logged and sent, an upgraded socket gets its duration
    // (90 s gives 90000), a failed upgrade its error, and a handler that wrote nothing counts as
    // 200. A success already sent was logged in writeHeader() and adds no line.
    if (held_) {
      release();
    } else if (upgraded_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - opened_)
                    .count();
      AuditEntry e = base_;
      e.stage = "closed";
      e.durationMs = ms;
      append(e);
    } else if (!upgradeError_.empty()) {
      AuditEntry e = base_;
      e.stage = "closed";
      e.error = upgradeError_;
      append(e);
    } else if (!decided_) {
      record("done", 200, {});
    }
  }

 private:
  static constexpr size_t kHoldBytes = 64 * 1024;

  void release() {
    held_ = false;
    record("done", status_, errorText(heldBody_));
    in_.writeHeader(status_);
    if (!heldBody_.empty()) in_.write(heldBody_);
    heldBody_.clear();
  }

  void record(std::string stage, int status, std::string error) {
    AuditEntry e = base_;
    e.stage = std::move(stage);
    e.status = status;
    e.error = std::move(error);
    append(e);
  }

  void append(const AuditEntry& e) {
    // The action has happened by now: its answer goes out whatever becomes of this
    // line; the attempt line before it is already in the log.
    if (auto st = log_.write(e); !st) {
      std::fprintf(stderr, "audit log write failed: %s\n", st.error().text.c_str());
    }
  }

  http::ResponseWriter& in_;
  AuditLog& log_;
  AuditEntry base_;
  bool decided_ = false, held_ = false, upgraded_ = false;
  int status_ = 0;
  std::string heldBody_, upgradeError_;
  std::chrono::steady_clock::time_point opened_;
};

// Rules and session are set in guardAccess() before the first request and only read afterwards, so
// they need no lock.
struct Guard {
  AccessRules rules;
  std::string session;  // the cookie value the token gives
  std::unique_ptr<LoginThrottle> throttle = std::make_unique<LoginThrottle>();

  AuditEntry entry(const http::Request& r, const Action& a) const {
    AuditEntry e;
    e.peer = r.remoteAddr;
    // Calling an empty std::function throws, hence the test. The context is read before the
    // handler runs, so the "done" line of a context switch carries the same one as its attempt.
    e.context = rules.currentContext ? rules.currentContext() : "";
    e.action = a.name;
    e.target = a.target;
    return e;
  }

  // Logs a refusal; false when the log could not take it.
  bool logRefusal(const http::Request& r, const Action& a, int status, const std::string& text) {
    if (!rules.audit) return true;
    AuditEntry e = entry(r, a);
    e.stage = "refused";
    e.status = status;
    e.error = text;
    return rules.audit->write(e).ok();
  }

  void refuse(const http::Request& r, http::ResponseWriter& w, const std::optional<Action>& a,
              int status, const std::string& text) {
    // A refused action that cannot be logged is answered with 500 instead of its own status.
    if (a && !logRefusal(r, *a, status, text)) {
      writeError(w, 500, kAuditUnavailable);
      return;
    }
    writeError(w, status, text);
  }

  void loginRequired(const http::Request& r, http::ResponseWriter& w,
                     const std::optional<Action>& a, bool wrong) {
    if (isApi(r.path)) {
      w.header().set("WWW-Authenticate", "Bearer realm=\"brackenfold\"");
      refuse(r, w, a, 401, wrong ? "wrong token" : "login required");
      return;
    }
    // Actions exist only under "/api/", so no refusal has to be logged on this branch.
    w.header().set("Cache-Control", "no-store");
    http::writeText(w, 401, loginPage(wrong), "text/html; charset=utf-8");
  }

  // True when the request may go on; otherwise it has been answered.
  bool login(http::Request& r, http::ResponseWriter& w, const std::optional<Action>& a) {
    // Only the first credential found is checked: a wrong bearer token is not rescued by a good
    // cookie. The query comes before the cookie, so a link with a new token works despite an old
    // cookie. Requests without a credential return before the throttle and never count as
    // failures.
    const std::string peer = peerHost(r.remoteAddr);
    enum class Via { None, Bearer, Cookie, Query } via = Via::None;
    std::string presented;
    if (auto b = bearerToken(r.header("Authorization"))) {
      via = Via::Bearer;
      presented = *b;
    } else if (!isApi(r.path) && r.method == "GET" && r.hasQuery("token")) {
      via = Via::Query;
      presented = r.query("token");
    } else if (auto c = cookieValue(r.header("Cookie"), kLoginCookie)) {
      via = Via::Cookie;
      presented = *c;
    }
    if (via == Via::None) {
      loginRequired(r, w, a, false);
      return false;
    }
    const auto now = LoginThrottle::Clock::now();
    // Tested before the comparison, so a blocked address is turned away even with the right token.
    // The 60 seconds match LoginThrottle's default window.
    if (throttle->blocked(peer, now)) {
      w.header().set("Retry-After", "60");
      refuse(r, w, a, 429, "too many wrong tokens from this address: try again in a minute");
      return false;
    }
    // The cookie carries the digest, not the token, so each is compared with its own counterpart.
    bool ok = via == Via::Cookie ? http::constantTimeEquals(session, presented)
                                 : http::constantTimeEquals(rules.token, presented);
    if (!ok) {
      throttle->failed(peer, now);
      // With an action, loginRequired() logs the refusal through refuse(); logging here only
      // without one keeps it to one line per wrong token.
      if (rules.audit && !a) {
        // A wrong token is worth a line even where no action was asked for.
        logRefusal(r, Action{"login", r.path}, 401, "wrong token");
      }
      loginRequired(r, w, a, true);
      return false;
    }
    // Swaps the token in the address for a cookie: "/pods?ns=a&token=x" is redirected to
    // "/pods?ns=a". The cookie has no expiry, so it lasts for the browser session. False is
    // returned because the redirect is the answer.
    if (via == Via::Query) {
      std::string cookie = std::string(kLoginCookie) + "=" + session +
                           "; Path=/; HttpOnly; SameSite=Strict";
      if (overTls(r)) cookie += "; Secure";
      w.header().set("Set-Cookie", cookie);
      w.header().set("Cache-Control", "no-store");
      std::string rest = queryWithoutToken(r.rawQuery);
      http::redirect(w, r.path + (rest.empty() ? "" : "?" + rest), 303);
      return false;
    }
    return true;
  }

  void serve(const http::Handler& inner, http::Request& r, http::ResponseWriter& w) {
    // Worked out before the login so that a refused login can be logged with the action it asked
    // for.
    std::optional<Action> a = actionOf(r);
    if (!rules.token.empty() && !login(r, w, a)) return;
    if (r.path == "/api/access") {
      // What the page may offer: it hides actions that can only be refused.
      if (r.method != "GET") return writeError(w, 405, "GET required");
      json::Object o;
      o["readOnly"] = rules.readOnly;
      o["login"] = !rules.token.empty();
      return writeJSON(w, 200, json::Value(std::move(o)));
    }
    if (!a) return inner(r, w);
    if (rules.readOnly && a->refusedReadOnly) {
      refuse(r, w, a, 403, "read-only mode: " + a->name + " is not allowed");
      return;
    }
    if (!rules.audit) return inner(r, w);
    AuditEntry e = entry(r, *a);
    e.stage = "attempt";
    if (!rules.audit->write(e).ok()) {
      writeError(w, 500, kAuditUnavailable);
      return;
    }
    // The entry becomes the template for later lines, each of which sets its own stage.
    e.stage.clear();
    AuditWriter aw(w, *rules.audit, std::move(e));
    inner(r, aw);
    // A short error answer reaches the client only through this call.
    aw.finish();
  }
};

}  // namespace

http::Handler guardAccess(http::Handler inner, AccessRules rules) {
  auto g = std::make_shared<Guard>();
  // Must come before the move below, which leaves rules.token unspecified.
  if (!rules.token.empty()) g->session = sessionValue(rules.token);
  g->rules = std::move(rules);
  // The handler holds the Guard by shared_ptr, so copies of it share one throttle.
  return [g, inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
    g->serve(inner, r, w);
  };
}

// The form's GET with a field named "token" is what the query branch of login() looks for; rename
// them together.
std::string loginPage(bool wrongToken) {
  std::string p =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>brackenfold: login</title>"
      "<style>body{background:#0b0e14;color:#e7ecf3;font:13px sans-serif;display:flex;"
      "justify-content:center;margin-top:15vh}form{background:#111620;border:1px solid #232c3b;"
      "padding:24px;border-radius:6px;width:320px}input{width:100%;box-sizing:border-box;"
      "margin:10px 0;padding:6px;background:#161d29;color:#e7ecf3;border:1px solid #313d50}"
      "button{background:#4c9bff;color:#0b0e14;border:0;padding:6px 14px;border-radius:4px}"
      ".err{color:#f0574a}</style></head><body>"
      "<form method=\"get\" action=\"/\"><h1 style=\"font-size:16px\">brackenfold</h1>"
      "<p>This dashboard needs its access token.</p>";
  if (wrongToken) p += "<p class=\"err\">That token is not right.</p>";
  p += "<label>token <input type=\"password\" name=\"token\" autocomplete=\"current-password\" "
       "autofocus required></label><button type=\"submit\">log in</button></form></body></html>\n";
  return p;
}

}  // namespace bf::core
