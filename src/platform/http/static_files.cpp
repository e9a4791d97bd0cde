// Static files from the binary or from disk. Both share one serving path: conditional
// requests, single byte ranges and index.html for directories.
#include "platform/http/static_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/base/strings.h"
#include "platform/http/http_util.h"

namespace bf::http {

namespace {

// Taken when the program is loaded: the Last-Modified of every embedded file.
const std::time_t kProcessStart = std::time(nullptr);

// Filled in by a Lookup. For a disk file data points into owned, so a Found is passed on by
// reference: copying or moving it could leave the view on the old string's bytes.
struct Found {
  int err = 0;  // errno-style: 0, ENOENT, EACCES, ...
  bool dir = false;
  std::string owned;      // disk contents
  std::string_view data;  // what is served
  std::time_t mtime = 0;
  std::string etag;
};

using Lookup = std::function<void(const std::string& rel, Found& out)>;

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The client resolves the relative target against the URL it asked for, so a prefix in front of
// this handler need not be known. The query is added because a redirect would otherwise lose it.
void localRedirect(Request& r, ResponseWriter& w, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

// Error answers carry none of the caching headers meant for the file.
void serveError(ResponseWriter& w, std::string_view text, int status) {
  w.header().del("Cache-Control");
  w.header().del("Etag");
  w.header().del("Last-Modified");
  httpError(w, text, status);
}

// ENOTDIR arises when a path goes on below a plain file, as in "a.js/x". Like the other three in
// this group it reads as missing, not as a server fault.
void serveLookupError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    serveError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    serveError(w, "403 Forbidden", 403);
  } else {
    serveError(w, "500 Internal Server Error", 500);
  }
}

// Fallback for names without a known extension. Only the first 512 bytes count: after leading
// white space an HTML opening decides, otherwise one control byte makes it binary. Bytes from 0x80
// up pass, so UTF-8 stays text, and so does an empty file.
std::string sniff(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  // strchr also finds the terminator of its set, so without the extra test in the loop a NUL byte
  // would pass as white space.
  size_t i = 0;
  while (i < head.size() && std::strchr("\t\n\x0c\r ", head[i]) && head[i] != '\0') ++i;
  const std::string lower = toLower(head.substr(i, 14));
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\x0c') || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Strong-or-weak list match for If-None-Match ("*" matches anything).
bool etagListMatches(std::string_view list, std::string_view etag, bool weakOk) {
  if (etag.empty()) return false;
  auto strip = [](std::string_view t) {
    if (t.rfind("W/", 0) == 0) t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trimOws(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    // Weak comparison ignores the W/ mark, so W/"a" matches "a". Strong comparison, used for
    // If-Match, needs equal tags of which neither is weak.
    if (weakOk ? strip(item) == strip(etag)
               : (item == etag && item.rfind("W/", 0) != 0 && etag.rfind("W/", 0) != 0)) {
      return true;
    }
  }
  return false;
}

struct Range {
  int64_t start = 0, length = 0;
};

enum class RangeResult { kNone, kOk, kInvalid, kNoOverlap };

// With a size of 1000, "bytes=900-2000" is cut to start 900 and length 100, "bytes=-200" means the
// last 200 bytes and gives 800 and 200, and "bytes=1000-" picks nothing. An item that fails to
// parse rejects the entire header, even after good ones.
RangeResult parseRange(std::string_view s, int64_t size, std::vector<Range>& out) {
  if (s.empty()) return RangeResult::kNone;
  const std::string_view prefix = "bytes=";
  if (s.rfind(prefix, 0) != 0) return RangeResult::kInvalid;
  s.remove_prefix(prefix.size());
  auto parseNum = [](std::string_view t, int64_t& v) {
    // Eighteen digits always fit in int64_t, so v cannot overflow.
    if (t.empty() || t.size() > 18) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = trimOws(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view a = trimOws(ra.substr(0, dash)), b = trimOws(ra.substr(dash + 1));
      Range r;
      if (a.empty()) {
        int64_t n;
        if (!parseNum(b, n)) return RangeResult::kInvalid;
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
        if (r.length == 0) {
          noOverlap = true;
          goto next;
        }
      } else {
        int64_t i;
        if (!parseNum(a, i)) return RangeResult::kInvalid;
        if (i >= size) {
          // Only remembered for now: another range may still overlap, and then this one is simply
          // dropped.
          noOverlap = true;
          goto next;
        }
        r.start = i;
        if (b.empty()) {
          r.length = size - r.start;
        } else {
          int64_t e;
          if (!parseNum(b, e) || r.start > e) return RangeResult::kInvalid;
          // The end is inclusive. As start is below size, the length stays at least 1 after the
          // cut.
          if (e >= size) e = size - 1;
          r.length = e - r.start + 1;
        }
      }
      out.push_back(r);
    }
  next:
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty()) return noOverlap ? RangeResult::kNoOverlap : RangeResult::kNone;
  return RangeResult::kOk;
}

void serveContent(Request& r, ResponseWriter& w, const std::string& name, const Found& f) {
  auto& h = w.header();
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (f.mtime > 0) h.set("Last-Modified", formatHttpDate(f.mtime));
  if (!f.etag.empty()) h.set("Etag", f.etag);

  // Preconditions, in the order HTTP gives them.
  std::string ifMatch = r.header("If-Match");
  bool failed = false;
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at. A date
  // that does not parse is ignored.
  if (!ifMatch.empty()) {
    failed = !etagListMatches(ifMatch, f.etag, false);
  } else if (auto ius = parseHttpDate(r.header("If-Unmodified-Since")); ius && f.mtime > 0) {
    failed = f.mtime > *ius;
  }
  if (failed) {
    w.writeHeader(412);
    return;
  }
  // A 304 has no body, so the headers describing one go. This reads Etag back from the response,
  // so the validators must be set before it.
  auto notModified = [&] {
    h.del("Content-Type");
    h.del("Content-Length");
    if (h.has("Etag")) h.del("Last-Modified");
    w.writeHeader(304);
  };
  std::string inm = r.header("If-None-Match");
  // Its mere presence switches off If-Modified-Since, even when no tag matches. On a match GET and
  // HEAD get 304, other methods 412.
  if (!inm.empty()) {
    if (etagListMatches(inm, f.etag, true)) {
      if (getOrHead) return notModified();
      w.writeHeader(412);
      return;
    }
  } else if (getOrHead && f.mtime > 0) {
    if (auto ims = parseHttpDate(r.header("If-Modified-Since")); ims && f.mtime <= *ims) {
      return notModified();
    }
  }

  std::string rangeHeader = r.header("Range");
  if (!rangeHeader.empty()) {
    std::string ifRange = r.header("If-Range");
    // If-Range guards a resumed download: if the file is not the one the client holds a part of,
    // the range is dropped and the whole file goes out with 200. A weak tag never qualifies, and a
    // date must be equal, not just newer.
    if (!ifRange.empty()) {
      bool ok;
      if (ifRange[0] == '"' || ifRange.rfind("W/", 0) == 0) {
        ok = !f.etag.empty() && ifRange == f.etag && ifRange.rfind("W/", 0) != 0;
      } else {
        auto t = parseHttpDate(ifRange);
        ok = t && f.mtime > 0 && *t == f.mtime;
      }
      if (!ok) rangeHeader.clear();
    }
  }

  // A type already set on the response is kept. Sniffing looks at the whole file, so a range from
  // the middle gets the same type as the full answer.
  if (!h.has("Content-Type")) {
    std::string ct = contentTypeFor(name);
    h.set("Content-Type", ct.empty() ? sniff(f.data) : ct);
  }

  const int64_t size = static_cast<int64_t>(f.data.size());
  std::string_view body = f.data;
  int status = 200;
  std::vector<Range> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeResult::kInvalid:
      return serveError(w, "invalid range", 416);
    case RangeResult::kNoOverlap:
      h.set("Content-Range", "bytes */" + std::to_string(size));
      return serveError(w, "invalid range: failed to overlap", 416);
    case RangeResult::kOk:
      // One range is answered as asked; several (rare, and costly to assemble) get the
      // whole file, which a client must accept.
      if (ranges.size() == 1) {
        const Range& ra = ranges[0];
        status = 206;
        // Start 800 and length 200 of 1000 bytes give "bytes 800-999/1000", the last position
        // being inclusive, and a Content-Length of 200.
        body = body.substr(static_cast<size_t>(ra.start), static_cast<size_t>(ra.length));
        h.set("Content-Range", "bytes " + std::to_string(ra.start) + "-" +
                                   std::to_string(ra.start + ra.length - 1) + "/" +
                                   std::to_string(size));
      }
      break;
    case RangeResult::kNone:
      break;
  }
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  if (r.method != "HEAD") w.write(body);
}

// Compares whole segments, so "/a/../b" and "/a/.." are caught while "/a..b" passes.
bool hasDotDot(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    if (p.substr(i, slash - i) == "..") return true;
    i = slash + 1;
  }
  return false;
}

// Both servers run through here and differ only in the lookup, which gets a path without leading
// or trailing slash, "" being the root. Redirects keep one URL for each thing: directories end in
// a slash, files do not.
void serveFiles(Request& r, ResponseWriter& w, const Lookup& lookup) {
  std::string upath = r.path;
  if (upath.empty() || upath[0] != '/') upath = "/" + upath;
  // Nothing outside the root: no parent segments, no second root, no odd bytes.
  if (hasDotDot(upath) || upath.rfind("//", 0) == 0 || upath.find('\0') != std::string::npos ||
      upath.find('\\') != std::string::npos) {
    return serveError(w, "404 page not found", 404);
  }
  const std::string indexSuffix = "/index.html";
  if (upath.size() >= indexSuffix.size() &&
      upath.compare(upath.size() - indexSuffix.size(), indexSuffix.size(), indexSuffix) == 0) {
    // From "/docs/index.html" the target "./" resolves to "/docs/". The code below answers that
    // URL from the index itself without redirecting, so there is no loop.
    return localRedirect(r, w, "./");
  }
  std::string clean = cleanPath(upath);
  std::string rel = clean.substr(1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();

  Found f;
  lookup(rel, f);
  if (f.err) return serveLookupError(w, f.err);
  if (f.dir) {
    // "/docs" is sent to "/docs/"; without the slash, relative links in the index page would
    // resolve against the parent directory.
    if (upath.back() != '/') return localRedirect(r, w, baseName(upath) + "/");
    std::string index = rel.empty() ? "index.html" : rel + "/index.html";
    Found idx;
    lookup(index, idx);
    if (idx.err || idx.dir) return serveError(w, "404 page not found", 404);
    return serveContent(r, w, index, idx);
  }
  if (upath.back() == '/') return localRedirect(r, w, "../" + baseName(upath));
  serveContent(r, w, rel, f);
}

// The value depends on the bytes alone, so an embedded file's ETag survives a restart, although
// its Last-Modified does not.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

// An empty result makes serveContent sniff the data. The dot must lie in the last segment:
// "v1.2/readme" has no extension. Case does not matter.
std::string contentTypeFor(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  const std::string ext = toLower(path.substr(dot));
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

// The tables are built once and only read afterwards, so requests need no lock. Paths are copied
// but data stays a view, so the file bytes must outlive the handler. If a path occurs twice, the
// later entry wins.
Handler embeddedFileServer(std::span<const EmbeddedFile> files) {
  struct Entry {
    std::string_view data;
    std::string etag;
  };
  auto table = std::make_shared<std::map<std::string, Entry, std::less<>>>();
  auto dirs = std::make_shared<std::set<std::string, std::less<>>>();
  dirs->insert("");
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    char tag[32];
    std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(fnv1a(f.data)));
    (*table)[std::string(f.path)] = Entry{f.data, tag};
    // Registers each parent: "vendor/js/x.js" adds "vendor" and "vendor/js".
    for (auto slash = f.path.find('/'); slash != std::string_view::npos;
         slash = f.path.find('/', slash + 1)) {
      dirs->insert(std::string(f.path.substr(0, slash)));
    }
  }
  Lookup lookup = [table, dirs](const std::string& rel, Found& out) {
    if (dirs->count(rel)) {
      out.dir = true;
      return;
    }
    auto it = table->find(rel);
    if (it == table->end()) {
      out.err = ENOENT;
      return;
    }
    out.data = it->second.data;
    out.etag = it->second.etag;
    out.mtime = kProcessStart;
  };
  return [lookup](Request& r, ResponseWriter& w) { serveFiles(r, w, lookup); };
}

Handler diskFileServer(std::string dir) {
  Lookup lookup = [dir](const std::string& rel, Found& out) {
    // Resolve both ends afresh: the directory may appear, move or change at any time.
    char rootBuf[PATH_MAX], fileBuf[PATH_MAX];
    if (!realpath(dir.c_str(), rootBuf)) {
      out.err = errno;
      return;
    }
    std::string root = rootBuf;
    std::string full = root + "/" + rel;
    if (!realpath(full.c_str(), fileBuf)) {
      out.err = errno;
      return;
    }
    std::string resolved = fileBuf;
    // The slash test keeps out siblings with the same prefix: for root "/srv/www",
    // "/srv/www-old/a" starts alike but has '-' at that position. Root "/" already ends in its
    // slash, so it needs a case of its own.
    bool inside = resolved == root ||
                  (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                   (root == "/" || resolved[root.size()] == '/'));
    if (!inside) {
      out.err = ENOENT;  // a link out of the tree is as good as missing
      return;
    }
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) {
      out.err = errno;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      out.dir = true;
      return;
    }
    // Pipes, sockets and devices count as missing; opening a pipe could block the request.
    if (!S_ISREG(st.st_mode)) {
      out.err = ENOENT;
      return;
    }
    std::ifstream in(resolved, std::ios::binary);
    if (!in) {
      out.err = EACCES;
      return;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out.owned = ss.str();
    // Must come after owned has its final content, since changing the string later could leave the
    // view dangling.
    out.data = out.owned;
    out.mtime = st.st_mtime;
  };
  return [lookup](Request& r, ResponseWriter& w) { serveFiles(r, w, lookup); };
}

}  // namespace bf::http
