// Headers, requests, plain answers and the multiplexer: nothing here touches a socket.
#include "platform/http/http.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/base/hex.h"
#include "platform/base/strings.h"
#include "platform/base/text.h"
#include "platform/http/http_util.h"

namespace bf::http {

namespace {

// Letters, digits and the punctuation that HTTP permits in a header name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr() also finds the NUL that ends its string, so without the last test '\0' would pass as
  // a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// "content-type" -> "Content-Type"; names with characters outside a token stay as given.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  // `upper` holds at the start and right after a hyphen, and letters are corrected in both
  // directions: "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated header value holds `token` (case-insensitive).
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  // Repeated headers and comma lists are searched alike. For "keep-alive, Upgrade" the parts are
  // "keep-alive" and "Upgrade", and the second matches "upgrade"; whole parts are compared, so
  // "upgrade-x" would not match.
  for (const auto& v : h.values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view part = trimOws(rest.substr(0, comma));
      if (equalFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string htmlEscape(std::string_view s) { return escapeMarkup(s, QuoteRefs::Numeric); }

}  // namespace

// ---- Headers

std::string Headers::get(std::string_view name) const {
  // An absent header and one with an empty value both give ""; has() tells them apart.
  for (const auto& [k, v] : h_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : h_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(h_.begin(), h_.end(),
                     [&](const auto& kv) { return equalFold(kv.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Deleting first collapses repeated fields into one. The new entry goes to the end, so a
  // replaced header loses its old position.
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // The canonical spelling matters only to code that reads names through all(); the lookups here
  // fold case.
  h_.emplace_back(canonicalName(name), std::string(value));
}

void Headers::del(std::string_view name) {
  h_.erase(std::remove_if(h_.begin(), h_.end(),
                          [&](const auto& kv) { return equalFold(kv.first, name); }),
           h_.end());
}

// ---- Request

std::vector<std::pair<std::string, std::string>> Request::queryPairs() const {
  // Like a browser form decode: pairs split on "&", a malformed pair is skipped
  // rather than failing the whole query.
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A raw ";" discards the whole part instead of splitting it. The test runs before decoding, so
    // "%3B" is accepted in a name or value.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", while a lone "a" gives "a" with an
    // empty value.
    auto eq = part.find('=');
    auto key = percentDecode(part.substr(0, eq), true);
    auto val = percentDecode(
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !val) continue;
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

// Each call decodes the whole query again, so a handler that needs several parameters does better
// with one queryPairs(). Parameter names are case-sensitive, unlike header names.
std::string Request::query(std::string_view name) const {
  for (auto& [k, v] : queryPairs()) {
    if (k == name) return v;
  }
  return "";
}

bool Request::hasQuery(std::string_view name) const {
  for (auto& [k, v] : queryPairs()) {
    if (k == name) return true;
  }
  return false;
}

// Looks at these two headers only; the method and the handshake's key and version are not examined
// here.
bool Request::isWebSocketUpgrade() const {
  return headerHasToken(headers, "Connection", "upgrade") &&
         headerHasToken(headers, "Upgrade", "websocket");
}

// ---- helpers

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r() fills the caller's struct; gmtime() shares one static buffer, which handlers on
  // different threads would overwrite.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  std::string str(s);
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each format starts from a zeroed struct, because a failed strptime() may already have filled
    // some fields.
    std::tm tm{};
    const char* end = strptime(str.c_str(), fmt, &tm);
    // The format must consume the whole string, so trailing text is refused. timegm() reads the
    // fields as UTC, where mktime() would apply the local time zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%". "%4" has size 2 and fails here; "%41" has size 3,
      // passes, and yields 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  // Unsigned, so that c >> 4 stays within 0..15 for bytes above 127. "%" and "?" are not in the
  // kept set: they become "%25" and "%3F", so a literal one can neither pass for an escape nor
  // start a query. The c != 0 test is needed because strchr() matches NUL.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
  return out;
}

// Collects the segments that survive and joins them again: "/a/../b//c/" pushes "a", pops it,
// pushes "b", skips the empty segment, pushes "c" and gives "/b/c/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
      // folded away
    } else if (seg == "..") {
      // At the root there is nothing to pop, so ".." cannot climb above "/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // Must come before the trailing-slash step, which would otherwise append to an empty result;
  // here "/a/.." and "///" both end as "/".
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

void httpError(ResponseWriter& w, std::string_view text, int status) {
  // A handler may have announced the length of the answer it meant to send; that number would be
  // wrong for this body.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // The headers go out with this call, so the changes above have to precede it.
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  w.write(body);
}

void notFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

void writeText(ResponseWriter& w, int status, std::string_view text, std::string_view contentType) {
  w.header().set("Content-Type", contentType);
  w.writeHeader(status);
  w.write(text);
}

void redirect(ResponseWriter& w, std::string_view location, int status) {
  w.header().set("Location", location);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  // The location lands inside a quoted attribute, so it is escaped for HTML here, while the
  // Location header carries it as given. Callers pass a location already percent-encoded, as
  // Mux::serve() does.
  std::string body = "<a href=\"" + htmlEscape(location) + "\">" + statusText(status) + "</a>.\n\n";
  w.write(body);
}

std::string statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // An unlisted status has no text, so callers must cope with "".
      return "";
  }
}

// ---- Mux

void Mux::handle(std::string pattern, Handler h) {
  // An empty pattern or handler is ignored silently; past this point back() is valid and the
  // stored handler can be called. Patterns need a leading "/", since serve() matches against
  // rooted paths. There is no lock, so routes must be registered before requests are served
  // concurrently.
  if (pattern.empty() || !h) return;
  if (pattern.back() == '/') {
    auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                           [&](const auto& p) { return p.first == pattern; });
    if (it != prefixes_.end()) {
      // Registering a pattern again replaces its handler, as the assignment to exact_ does below.
      it->second = std::move(h);
      return;
    }
    prefixes_.emplace_back(std::move(pattern), std::move(h));
    // Longest first lets serve() stop at the first match: "/a/b/" is tried before "/a/".
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_[std::move(pattern)] = std::move(h);
  }
}

void Mux::serve(Request& r, ResponseWriter& w) const {
  // Asks whether the literal pattern exists, not whether some prefix would match the path.
  auto registered = [&](const std::string& p) {
    return exact_.count(p) > 0 || std::any_of(prefixes_.begin(), prefixes_.end(),
                                              [&](const auto& e) { return e.first == p; });
  };
  auto withQuery = [&](const std::string& path) {
    // The path was decoded and must be escaped again; the query was never decoded and is appended
    // as it came.
    std::string loc = escapePath(path);
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    return loc;
  };

  // r.path is already percent-decoded, so dots and slashes sent as escapes are resolved here too.
  std::string path = cleanPath(r.path);
  // "/tree" with only "/tree/" registered: send the client to the subtree.
  if (!registered(path) && registered(path + "/")) {
    // Tested before the plain clean-up redirect, so "//tree" reaches "/tree/" in one step instead
    // of two. An exact "/tree" route prevents this redirect.
    redirect(w, withQuery(path + "/"), 301);
    return;
  }
  // Handlers therefore run only with r.path in its cleaned form; other spellings are sent to that
  // form first.
  if (path != r.path) {
    redirect(w, withQuery(path), 301);
    return;
  }
  // An exact route wins over the prefixes. A pattern "/" matches whatever is left, because a
  // cleaned path starts with "/".
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(r, w);
    return;
  }
  for (const auto& [pattern, h] : prefixes_) {
    if (path.compare(0, pattern.size(), pattern) == 0) {
      h(r, w);
      return;
    }
  }
  notFound(w);
}

}  // namespace bf::http
