/*
 * Serves the usage history over HTTP in two stages that share refuseHead. The function from
 * serviceHeadCheck judges a request by its head, sets the body bound and reserves a slot for an
 * ingest; the handler from serviceHandler repeats the head rules, then calls the Store and encodes
 * the result as JSON. The slot count lives in a shared object, so it outlasts any single request.
 * The handler keeps only a reference to the Store, which must outlive it.
 */
#include "history/service.h"

#include <atomic>
#include <charconv>
#include <memory>

#include "platform/base/duration.h"
#include "platform/json/value.h"

namespace bf::history {

namespace {

// The newline is appended before the length is taken, so Content-Length covers it. Headers have to
// be set before writeHeader sends them.
void answer(http::ResponseWriter& w, int status, const std::string& encoded) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  std::string body = encoded + "\n";
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}


// Going through json::Value escapes quotes and control characters that an error text may carry.
std::string errorBody(const std::string& text) {
  json::Object o;
  o["error"] = text;
  return json::Value(std::move(o)).dump() + "\n";
}

// HTTP requires a challenge with a 401; Retry-After is in seconds. Both refusal paths, the head
// check and the handler's fail, call this so they send the same headers.
void setRefusalHeaders(http::Headers& h, int status) {
  if (status == 401) h.set("WWW-Authenticate", "Bearer");
  if (status == 503) h.set("Retry-After", "1");
}

// The ingests being read or stored; a slot is held from the head to the handler's end.
struct IngestSlots {
  std::atomic<int> used{0};
  int max = 0;
};

// Owns one count that the head check has already added: the constructor adds nothing, the
// destructor gives it back. Copying is deleted because a second destructor would release the same
// count twice.
struct Slot {
  explicit Slot(std::shared_ptr<IngestSlots> s) : slots(std::move(s)) {}
  ~Slot() { slots->used.fetch_sub(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  std::shared_ptr<IngestSlots> slots;
};

// Only whole multiples are shown as MiB: 33554432 gives "32 MiB", 1572864 gives "1572864 bytes".
std::string mebibytes(size_t n) {
  return n % (1u << 20) == 0 ? std::to_string(n >> 20) + " MiB" : std::to_string(n) + " bytes";
}

}  // namespace

std::optional<Refusal> refuseHead(const ServiceOptions& o, const http::Request& r) {
  if (!http::hostAllowed(o.senders, r.header("Host"))) {
    return Refusal{403, "host not allowed: the history service answers only to the names it "
                        "is reached by (see -allow-host)"};
  }
  const bool ingest = r.path == "/api/usage/ingest";
  // The two reads: the aggregate, and one workload's series for the usage chart.
  const bool read = r.path == "/api/usage/aggregate" || r.path == "/api/usage/series";
  // Health probes need no token and may use any method, but the Host rule above still applies to
  // them.
  if (r.path == "/healthz") return std::nullopt;
  if (!ingest && !read) return Refusal{404, "not found"};
  if (http::crossSite(r)) return Refusal{403, "cross-site request refused"};
  if (!o.token.empty() && !bearerMatches(r.header("Authorization"), o.token)) {
    return Refusal{401, "unauthorized"};
  }
  if (read) {
    if (r.method != "GET" && r.method != "HEAD") return Refusal{405, "GET required"};
    return std::nullopt;
  }
  if (r.method != "POST") return Refusal{405, "POST required"};
  // A JSON type cannot come from a plain cross-site form post.
  if (http::mediaType(r.header("Content-Type")) != "application/json") {
    return Refusal{415, "Content-Type must be application/json"};
  }
  const std::string length = r.header("Content-Length");
  if (!length.empty()) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // A length too big for size_t counts as too large as well. With a bound of 33554432, that
    // exact length passes and 33554433 is refused. A missing or non-numeric length is not judged
    // here; for those the maxBodyBytes set in serviceHeadCheck is the bound.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && p == length.data() + length.size() && n > o.maxIngestBytes)) {
      return Refusal{413, "body too large: one ingest may hold at most " +
                              mebibytes(o.maxIngestBytes)};
    }
  }
  return std::nullopt;
}

http::HeadCheck serviceHeadCheck(const ServiceOptions& opts) {
  // Created once per call and captured by the returned function, so all requests through that
  // function, and through copies of it, draw on the same count.
  auto slots = std::make_shared<IngestSlots>();
  slots->max = opts.maxConcurrentIngests;
  return [o = opts, slots](const http::Request& r) {
    http::HeadDecision d;
    auto refuse = [&d](Refusal f) {
      d.status = f.status;
      d.headers.set("Content-Type", "application/json");
      d.headers.set("Cache-Control", "no-store");
      setRefusalHeaders(d.headers, f.status);
      d.body = errorBody(f.text);
      return d;
    };
    if (auto f = refuseHead(o, r)) return refuse(*f);
    if (r.path != "/api/usage/ingest") {
      d.maxBodyBytes = 0;  // the other endpoints take no body
      return d;
    }
    // fetch_add returns the count before the addition: with max 2, callers that see 0 or 1 go on,
    // and one that sees 2 takes its addition back. Adding first and testing afterwards keeps two
    // simultaneous requests from both taking the last slot.
    if (slots->used.fetch_add(1) >= slots->max) {
      slots->used.fetch_sub(1);
      return refuse(Refusal{503, "too many ingests at once: try again shortly"});
    }
    // The slot is released when the last copy of this pointer goes, so no code path has to free it
    // by hand.
    d.hold = std::make_shared<Slot>(slots);
    d.maxBodyBytes = o.maxIngestBytes;
    return d;
  };
}

// Differences are gathered with OR and tested once at the end, so the loops take no early exit at
// the first wrong byte. An empty token never matches, which is why refuseHead tests for the open
// mode before calling this. The scheme is case-sensitive.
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
    auto fail = [&w](int status, const std::string& text) {
      setRefusalHeaders(w.header(), status);
      w.header().set("Content-Type", "application/json");
      w.header().set("Cache-Control", "no-store");
      std::string body = errorBody(text);
      w.header().set("Content-Length", std::to_string(body.size()));
      w.writeHeader(status);
      w.write(body);
    };
    // The server's head check refused these before the body; checked again so the
    // handler stands on its own.
    if (auto f = refuseHead(*o, r)) return fail(f->status, f->text);
    if (r.path == "/healthz") {
      answer(w, 200, "{\"status\":\"ok\"}");
      return;
    }
    const bool series = r.path == "/api/usage/series";
    if (r.path == "/api/usage/ingest") {
      auto samples = decodeIngest(r.body);
      if (!samples.ok()) {
        fail(400, "bad body: " + samples.error().text);
        return;
      }
      // One arrival time is used for the whole body, so its samples form a single pass.
      if (auto st = store.ingest(*samples, o->nowMillis()); !st) {
        fail(500, st.error().text);
        return;
      }
      answer(w, 200,
             "{\"status\":\"stored\",\"samples\":" + std::to_string(samples->size()) + "}");
      return;
    }
    // 366 days, or 527040 minutes, is the upper limit handed to parseWindowMins.
    const int64_t maxMins = 366LL * 24 * 60;
    auto mins = parseWindowMins(r.query("windowMins"), r.hasQuery("windowMins"),
                                kDefaultWindowMins, maxMins);
    if (!mins.ok()) {
      fail(400, mins.error().text);
      return;
    }
    if (series) {
      if (r.query("ns").empty() || r.query("workload").empty()) {
        fail(400, "ns and workload are required");
        return;
      }
      // The window becomes an absolute start in milliseconds: 360 minutes is now minus 21600000.
      auto points = store.series(r.query("ns"), r.query("workload"),
                                 o->nowMillis() - *mins * 60'000);
      if (!points.ok()) {
        fail(500, points.error().text);
        return;
      }
      answer(w, 200, encodeSeries(*points));
      return;
    }
    // Only the aggregate path is left at this point. An empty ns selects every namespace.
    auto rows = store.aggregate(r.query("ns"), o->nowMillis() - *mins * 60'000);
    if (!rows.ok()) {
      fail(500, rows.error().text);
      return;
    }
    answer(w, 200, encodeAggregates(*rows));
  };
}

}  // namespace bf::history
