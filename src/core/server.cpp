/*
 * Holds the JSON answer helpers shared by the handlers, along with small text, age and file
 * helpers. Errors are wrapped in an object, encoded by writeJSON and sent by writeJSONRaw, so
 * these answers share one path for headers and body.
 */
#include "core/server.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "platform/base/duration.h"
#include "platform/base/strings.h"

namespace bf::core {

void writeJSONRaw(ResponseWriter& w, int status, std::string_view encoded) {
  // Both headers must be in place before writeHeader. The length includes the final newline: "{}"
  // is announced as 3 bytes.
  w.header().set("Content-Type", "application/json");
  // Written as it is, then the newline: a large answer is not copied again.
  w.header().set("Content-Length", std::to_string(encoded.size() + 1));
  w.writeHeader(status);
  w.write(encoded);
  w.write("\n");
}

void writeJSON(ResponseWriter& w, int status, const json::Value& v) {
  writeJSONRaw(w, status, v.dump());
}

void writeError(ResponseWriter& w, int status, std::string_view msg) {
  json::Object o;
  o["error"] = json::Value(msg);
  writeJSON(w, status, json::Value(std::move(o)));
}

std::string firstLine(std::string_view s) {
  auto nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  s = trimSpace(s);
  // 137 bytes plus the dots make 140, so a text of exactly 140 bytes stays whole and one of 141 is
  // cut.
  if (s.size() > 140) return std::string(s.substr(0, 137)) + "...";
  return std::string(s);
}

std::string lastLine(std::string_view s) {
  // Trimming first keeps a trailing newline from producing an empty last line: "a\nb\n" gives "b".
  s = trimSpace(s);
  if (s.empty()) return {};
  auto nl = s.rfind('\n');
  if (nl != std::string_view::npos) s = s.substr(nl + 1);
  return std::string(trimSpace(s));
}

// The comparisons are strict and fractions are dropped: 36 hours gives "1d", exactly 24 hours
// "24h", 90 minutes "1h" and exactly 60 seconds "60s".
std::string shortAge(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  const double hours = ns / 3.6e12;
  const double minutes = ns / 6e10;
  char buf[32];
  if (hours > 24) {
    std::snprintf(buf, sizeof buf, "%lldd", static_cast<long long>(hours / 24));
  } else if (hours > 1) {
    std::snprintf(buf, sizeof buf, "%lldh", static_cast<long long>(hours));
  } else if (minutes > 1) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(minutes));
  } else {
    // Truncated toward zero; a stamp in the future gives a negative count.
    std::snprintf(buf, sizeof buf, "%llds",
                  static_cast<long long>(d.count() / 1000000000LL));
  }
  return buf;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // Any stat failure counts as no file, whether the path is missing or can't be reached. Symbolic
  // links are followed.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace bf::core
