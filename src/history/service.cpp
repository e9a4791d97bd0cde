#include "history/service.h"

#include <memory>

#include "platform/base/duration.h"
#include "platform/json/value.h"

namespace bf::history {

namespace {

void answer(http::ResponseWriter& w, int status, const std::string& encoded) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  std::string body = encoded + "\n";
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}

void fail(http::ResponseWriter& w, int status, const std::string& text) {
  json::Object o;
  o["error"] = text;
  answer(w, status, json::Value(std::move(o)).dump());
}

// The media type without parameters, lower case.
std::string mediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (auto& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}

}  // namespace

bool bearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || header.size() != kScheme.size() + token.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < kScheme.size(); ++i) diff |= static_cast<unsigned>(header[i] ^ kScheme[i]);
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned>(header[kScheme.size() + i] ^ token[i]);
  }
  return diff == 0;
}

http::Handler serviceHandler(Store& store, ServiceOptions opts) {
  if (!opts.nowMillis) opts.nowMillis = [] { return nowUnixNanos() / 1'000'000; };
  auto o = std::make_shared<ServiceOptions>(std::move(opts));
  return [&store, o](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/healthz") {
      answer(w, 200, "{\"status\":\"ok\"}");
      return;
    }
    const bool ingest = r.path == "/api/usage/ingest";
    const bool aggregate = r.path == "/api/usage/aggregate";
    const bool series = r.path == "/api/usage/series";
    if (!ingest && !aggregate && !series) {
      fail(w, 404, "not found");
      return;
    }
    if (!o->token.empty() && !bearerMatches(r.header("Authorization"), o->token)) {
      w.header().set("WWW-Authenticate", "Bearer");
      fail(w, 401, "unauthorized");
      return;
    }
    if (ingest) {
      if (r.method != "POST") {
        fail(w, 405, "POST required");
        return;
      }
      // A JSON type cannot come from a plain cross-site form post.
      if (mediaType(r.header("Content-Type")) != "application/json") {
        fail(w, 415, "Content-Type must be application/json");
        return;
      }
      auto samples = decodeIngest(r.body);
      if (!samples.ok()) {
        fail(w, 400, "bad body: " + samples.error().text);
        return;
      }
      if (auto st = store.ingest(*samples, o->nowMillis()); !st) {
        fail(w, 500, st.error().text);
        return;
      }
      answer(w, 200,
             "{\"status\":\"stored\",\"samples\":" + std::to_string(samples->size()) + "}");
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      fail(w, 405, "GET required");
      return;
    }
    const int64_t maxMins = 366LL * 24 * 60;
    auto mins = parseWindowMins(r.query("windowMins"), r.hasQuery("windowMins"),
                                kDefaultWindowMins, maxMins);
    if (!mins.ok()) {
      fail(w, 400, mins.error().text);
      return;
    }
    if (series) {
      if (r.query("ns").empty() || r.query("workload").empty()) {
        fail(w, 400, "ns and workload are required");
        return;
      }
      auto points = store.series(r.query("ns"), r.query("workload"),
                                 o->nowMillis() - *mins * 60'000);
      if (!points.ok()) {
        fail(w, 500, points.error().text);
        return;
      }
      answer(w, 200, encodeSeries(*points));
      return;
    }
    auto rows = store.aggregate(r.query("ns"), o->nowMillis() - *mins * 60'000);
    if (!rows.ok()) {
      fail(w, 500, rows.error().text);
      return;
    }
    answer(w, 200, encodeAggregates(*rows));
  };
}

}  // namespace bf::history
