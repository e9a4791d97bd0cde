#pragma once
// Who may act, and what is recorded: the login token, read-only mode and the audit
// log, all applied in one wrapper around the whole route table so that no handler can
// forget them. The sender checks (core/senders.h) run before this.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/route.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace bf::core {

// ---- login token

// The name of the cookie the page's login sets.
inline constexpr const char* kLoginCookie = "bf_session";

// The token from a token file: its first line without surrounding white space. An
// empty first line is an error (a login nobody can pass, or one anybody passes).
Result<std::string> readTokenFile(const std::string& path);

// The credential in "Authorization: Bearer TOKEN" (scheme case-insensitive); nullopt
// for other schemes or a missing value.
std::optional<std::string> bearerToken(std::string_view authorization);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); the first one wins.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

// The cookie's value for a token: a digest of it, so the browser never stores the
// token itself.
std::string sessionValue(std::string_view token);

// The raw query without its "token" parameters ("a=1&token=x&b=2" -> "a=1&b=2").
std::string queryWithoutToken(std::string_view rawQuery);

// Wrong tokens per sender address: more than `limit` in the last `window` and that
// address is turned away until the window has passed. Holds at most `maxAddresses`
// addresses (the oldest are forgotten first).
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginThrottle(int limit = 20, Clock::duration window = std::chrono::minutes(1),
                         size_t maxAddresses = 10000)
      : limit_(limit), window_(window), max_(maxAddresses) {}
  bool blocked(const std::string& addr, Clock::time_point now);
  void failed(const std::string& addr, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point windowStart;
    int failures = 0;
  };
  void prune(Clock::time_point now);
  std::mutex mu_;
  int limit_;
  Clock::duration window_;
  size_t max_;
  std::map<std::string, Entry> byAddr_;
};

// The address part of "ip:port" / "[v6]:port".
std::string peerHost(std::string_view remoteAddr);

// ---- actions

// A request that changes the cluster, the kubeconfig or a pod, runs something in or
// against a pod, or opens access.
struct Action {
  std::string name;    // "delete", "cleanse", "patch", "shell", ...
  std::string target;  // "pod shop/web-1", "context prod", ...
  // Refused in read-only mode (the context switch is not: only its file write is).
  bool refusedReadOnly = true;
};

// The action a request asks for, or nullopt for reads (lists, logs, a patch's dry run).
std::optional<Action> actionOf(const http::Request& r);

// ---- the wrapper

struct AccessRules {
  std::string token;  // empty: no login
  bool readOnly = false;
  std::shared_ptr<AuditLog> audit;  // null: no audit log
  std::function<std::string()> currentContext;
};

// Login first (everything but the sender checks needs it), then "/api/access" (what
// the page may offer), then read-only refusals, then the audit log around the action.
http::Handler guardAccess(http::Handler inner, AccessRules rules);

// The page a browser without the token gets: a form that asks for it, nothing else.
std::string loginPage(bool wrongToken);

}  // namespace bf::core
