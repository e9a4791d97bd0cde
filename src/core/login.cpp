// The login's parsers and its throttle, apart from the wrapper so that a fuzz target can
// take them alone.
#include <fstream>
#include <iterator>

#include "core/access.h"
#include "platform/base/strings.h"
#include "platform/http/secrets.h"

namespace bf::core {

// ---- login token

Result<std::string> readTokenFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("cannot read " + path);
  std::string line;
  // A token is short; a huge first line is a wrong file, not a token.
  constexpr size_t kMaxToken = 4096;
  char c;
  while (f.get(c) && c != '\n') {
    // The limit is tested before each byte is added, so a first line of exactly 4096 bytes passes
    // and one more byte fails. Surrounding space counts towards it, since trimming comes later. A
    // file with no newline is read to its end.
    if (line.size() >= kMaxToken) return Error(path + ": first line longer than 4096 bytes");
    line.push_back(c);
  }
  std::string token(trimSpace(line));
  if (token.empty()) return Error(path + ": the first line is empty");
  return token;
}

// Accepts the scheme in any letter case. "Bearer abc" gives "abc"; "Bearer" alone fails the length
// test, which also guarantees that the separator read below has a byte to look at; "Bearerabc"
// fails for want of a space or tab.
std::optional<std::string> bearerToken(std::string_view authorization) {
  std::string_view v = trimSpace(authorization);
  constexpr std::string_view kScheme = "bearer";
  if (v.size() <= kScheme.size() || toLower(v.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  if (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t') return std::nullopt;
  std::string_view cred = trimSpace(v.substr(kScheme.size()));
  if (cred.empty()) return std::nullopt;
  return std::string(cred);
}

// The first pair with the exact name wins, and pairs without '=' are skipped. Only the first '='
// splits a pair, so s="x=y" yields x=y.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = trimSpace(header.substr(0, semi));
    // The last pair must leave the header empty: npos + 1 wraps to 0, which would scan the same
    // text forever.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimSpace(pair.substr(0, eq)) != name) continue;
    std::string_view value = trimSpace(pair.substr(eq + 1));
    // A lone quote is both first and last byte; the length test leaves it as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// Depends on the token alone, so the value can be recomputed for comparison. Changing the prefix
// changes the value of every token.
std::string sessionValue(std::string_view token) {
  return http::sha256Hex(std::string("brackenfold session\n") + std::string(token));
}

std::string queryWithoutToken(std::string_view rawQuery) {
  std::string out;
  for (const auto& pair : split(rawQuery, "&")) {
    if (pair.empty()) continue;
    // The name is compared unescaped, so "%74oken=x" is dropped as well, while kept pairs are
    // copied still escaped: "a=1&&token=x&b=2" becomes "a=1&b=2".
    std::string key = urlUnescapeQuery(pair.substr(0, pair.find('=')));
    if (key == "token") continue;
    if (!out.empty()) out.push_back('&');
    out += pair;
  }
  return out;
}

// Counts nothing itself; it reads what failed() recorded and drops the entry once its window has
// run out.
bool LoginThrottle::blocked(const std::string& addr, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = byAddr_.find(addr);
  if (it == byAddr_.end()) return false;
  if (now - it->second.windowStart >= window_) {
    byAddr_.erase(it);
    return false;
  }
  return it->second.failures >= limit_;
}

// The window runs from the first failure and later ones don't extend it. After it ends, the next
// failure starts again at one.
void LoginThrottle::failed(const std::string& addr, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = byAddr_.find(addr);
  if (it != byAddr_.end() && now - it->second.windowStart >= window_) {
    byAddr_.erase(it);
    it = byAddr_.end();
  }
  if (it == byAddr_.end()) {
    if (byAddr_.size() >= max_) prune(now);
    it = byAddr_.emplace(addr, Entry{now, 0}).first;
  }
  ++it->second.failures;
}

// The caller holds mu_. On return there is room for one more entry.
void LoginThrottle::prune(Clock::time_point now) {
  for (auto it = byAddr_.begin(); it != byAddr_.end();) {
    it = now - it->second.windowStart >= window_ ? byAddr_.erase(it) : std::next(it);
  }
  // Still full: forget the oldest window so the table stays bounded.
  while (byAddr_.size() >= max_) {
    auto oldest = byAddr_.begin();
    for (auto it = byAddr_.begin(); it != byAddr_.end(); ++it) {
      if (it->second.windowStart < oldest->second.windowStart) oldest = it;
    }
    byAddr_.erase(oldest);
  }
}

std::string peerHost(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    size_t close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  size_t colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) {
    return std::string(remoteAddr);  // no port, or a bare IPv6 address
  }
  return std::string(remoteAddr.substr(0, colon));
}

}  // namespace bf::core
