/*
 * Turns a comma-separated results file into one load-test summary without holding its text in
 * memory. Bytes pass through a state machine that builds one record at a time; the first record
 * that is not blank fixes the column positions, and each readable one after it is reduced to a
 * start time, an elapsed time and a failed flag. The parsing state lives in Impl, so input may be
 * cut at any byte between calls to feed. finish closes the last record and computes the figures,
 * so it comes after the last feed; parseJTLBytes and parseJTL wrap that sequence.
 */
#include "traffic/jtl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/base/decimal.h"
#include "platform/base/strings.h"
#include "platform/base/text.h"
#include "traffic/numeric.h"

namespace bf::traffic {

// finish leaves target and threads at their defaults, so a caller that wants them in the answer
// sets them before calling this.
void LoadResult::toJson(json::Writer& w) const {
  w.beginObject();
  w.member("target", target);
  w.member("threads", threads);
  w.member("samples", samples);
  w.member("errors", errors);
  w.member("errorPct", errorPct);
  w.member("throughput", throughput);
  w.member("durationS", durationS);
  w.member("avgMs", avgMs);
  w.member("minMs", minMs);
  w.member("maxMs", maxMs);
  w.member("p50Ms", p50Ms);
  w.member("p90Ms", p90Ms);
  w.member("p95Ms", p95Ms);
  w.member("p99Ms", p99Ms);
  w.member("stdDev", stdDev);
  w.member("peakRps", peakRps);
  w.member("peakAvgMs", peakAvgMs);
  w.key("histogram").beginArray();
  for (const auto& b : histogram) {
    w.beginObject().member("label", b.label).member("count", b.count).member("pct", b.pct);
    w.endObject();
  }
  w.endArray();
  w.key("series").beginArray();
  for (const auto& b : series) {
    w.beginObject().member("t", b.t).member("count", b.count).member("avgMs", b.avgMs);
    w.member("errors", b.errors).endObject();
  }
  w.endArray();
  w.endObject();
}

namespace {

// QuoteInQuoted means a quote was seen inside a quoted field and the next character decides
// whether it was an escaped quote or the closing one. SkipLine drops the rest of a malformed row
// up to its newline.
enum class CsvState { FieldStart, Unquoted, Quoted, QuoteInQuoted, SkipLine };

bool equalFoldTrue(std::string_view s) { return equalFold(s, "true"); }

// Text that does not parse counts as 0, so the row is still a sample.
int64_t parseOrZero(std::string_view s) {
  int64_t v = 0;
  return parseDecimal(s, &v) ? v : 0;
}

// Wrapping arithmetic: hostile numbers must not be undefined behaviour.
int64_t wrapAdd(int64_t a, int64_t b) {
  // Unsigned addition wraps by definition, where signed overflow would be undefined: the largest
  // int64_t plus 1 gives the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

struct JtlReader::Impl {
  // CSV state (comma-separated, double quotes, "" for a quote, fields may span lines).
  CsvState state = CsvState::FieldStart;
  // The strings are reused from record to record, so only the first nfields entries belong to the
  // current one.
  std::vector<std::string> fields;
  size_t nfields = 0;       // fields of the current record in use
  bool lineStarted = false;  // the record has at least one character
  bool pendingCR = false;    // a "\r" that may be the first half of "\r\n"

  // Results.
  bool haveHeader = false;
  bool badFormat = false;
  bool badHeader = false;  // the first record could not be read
  // Column positions taken from the header; need is the smallest field count a row must have to
  // contain all three.
  size_t iTs = 0, iEl = 0, iOk = 0, need = 0;
  // Parallel vectors: index i in starts, elapsed and failed is the same row, so they must grow
  // together.
  std::vector<int64_t> starts, elapsed;
  std::vector<bool> failed;
  int64_t earliest = 0, latestEnd = 0, sum = 0, failures = 0;

  void newField() {
    ++nfields;
    if (nfields > fields.size()) fields.emplace_back();
    fields[nfields - 1].clear();
  }

  void endRecord(bool broken) {
    size_t n = nfields;
    bool empty = !lineStarted;
    // This only resets the count. The strings keep their text until newField clears them, so the
    // code below can still read the record through n.
    nfields = 0;
    lineStarted = false;
    state = CsvState::FieldStart;
    if (empty) return;  // blank lines are no records
    if (!haveHeader) {
      haveHeader = true;
      if (broken) {
        badHeader = true;
        return;
      }
      std::map<std::string, size_t> cols;
      // Columns are found by name, so their order is free; if a name occurs twice, the last
      // position wins.
      for (size_t i = 0; i < n; ++i) cols[fields[i]] = i;
      auto ts = cols.find("timeStamp"), el = cols.find("elapsed"), ok = cols.find("success");
      if (ts == cols.end() || el == cols.end() || ok == cols.end()) {
        badFormat = true;
        return;
      }
      iTs = ts->second;
      iEl = el->second;
      iOk = ok->second;
      // With the columns at positions 0, 1 and 7, need is 8, and a row of 7 fields is passed over.
      need = std::max({iTs, iEl, iOk}) + 1;
      return;
    }
    // Unreadable or short rows are left out of every figure, the error count included. After a bad
    // header no row is kept, and finish reports why.
    if (broken || badFormat || badHeader || n < need) return;
    int64_t start = parseOrZero(fields[iTs]);
    int64_t ms = parseOrZero(fields[iEl]);
    bool ok = equalFoldTrue(fields[iOk]);
    int64_t end = wrapAdd(start, ms);
    if (starts.empty()) {
      earliest = start;
      latestEnd = end;
    } else {
      earliest = std::min(earliest, start);
      latestEnd = std::max(latestEnd, end);
    }
    sum = wrapAdd(sum, ms);
    if (!ok) ++failures;
    starts.push_back(start);
    elapsed.push_back(ms);
    failed.push_back(!ok);
  }
  void byte(char c) {
    // "\r\n" ends a line like "\n"; a lone "\r" is an ordinary character.
    if (pendingCR) {
      pendingCR = false;
      if (c != '\n') byteInner('\r');
    }
    // The "\r" is held back because the "\n" that would complete the pair may only arrive with the
    // next feed. While skipping a line it needs no holding, since everything before the newline is
    // dropped anyway.
    if (c == '\r' && state != CsvState::SkipLine) {
      pendingCR = true;
      return;
    }
    byteInner(c);
  }

  void byteInner(char c) {
    switch (state) {
      case CsvState::SkipLine:
        if (c == '\n') endRecord(true);
        return;
      case CsvState::FieldStart:
        if (c == '\n') {
          // For "a,b," the last comma returned to FieldStart with lineStarted set, so the third,
          // empty field is added here. A blank line has lineStarted unset and adds none.
          if (lineStarted) newField();  // a trailing comma leaves an empty last field
          endRecord(false);
          return;
        }
        lineStarted = true;
        newField();
        if (c == '"') {
          state = CsvState::Quoted;
        } else if (c == ',') {
          // An empty field; the next starts now.
        } else {
          fields[nfields - 1].push_back(c);
          state = CsvState::Unquoted;
        }
        return;
      case CsvState::Unquoted:
        if (c == ',') {
          state = CsvState::FieldStart;
        } else if (c == '\n') {
          endRecord(false);
        } else if (c == '"') {
          state = CsvState::SkipLine;  // a bare quote spoils the row
        } else {
          fields[nfields - 1].push_back(c);
        }
        return;
      case CsvState::Quoted:
        if (c == '"') {
          state = CsvState::QuoteInQuoted;
        } else {
          fields[nfields - 1].push_back(c);
        }
        return;
      case CsvState::QuoteInQuoted:
        if (c == '"') {
          fields[nfields - 1].push_back('"');
          state = CsvState::Quoted;
        } else if (c == ',') {
          state = CsvState::FieldStart;
        } else if (c == '\n') {
          endRecord(false);
        } else {
          // Text after a closing quote, as in "ab"c, spoils the row just like a bare quote does.
          state = CsvState::SkipLine;
        }
        return;
    }
  }
};

JtlReader::JtlReader() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
JtlReader::~JtlReader() = default;

void JtlReader::feed(std::string_view bytes) {
  for (char c : bytes) impl_->byte(c);
}

Result<LoadResult> JtlReader::finish() {
  Impl& m = *impl_;
  // A "\r" held at the end of input has no "\n" to join, so it is an ordinary character. It must
  // go in before the check below, as it can start a record or change the state.
  if (m.pendingCR) {
    m.pendingCR = false;
    m.byteInner('\r');
  }
  if (m.lineStarted || m.state != CsvState::FieldStart) {
    // A final row without a newline is closed by feeding one. Inside an open quote that newline is
    // only more field text, so the record is then ended as broken by hand.
    bool broken = m.state == CsvState::Quoted || m.state == CsvState::SkipLine;
    m.byteInner('\n');
    if (broken && m.state != CsvState::FieldStart) m.endRecord(true);
  }
  if (!m.haveHeader || m.badHeader) return Error(kNoResults);
  if (m.badFormat) return Error(kBadFormat);
  const size_t n = m.elapsed.size();
  if (n == 0) return Error(kNoSamples);

  LoadResult r;
  const double dn = static_cast<double>(n);
  r.samples = static_cast<int64_t>(n);
  r.errors = m.failures;
  r.errorPct = round1(static_cast<double>(m.failures) / dn * 100);
  r.avgMs = round1(static_cast<double>(m.sum) / dn);

  std::vector<int64_t> sorted = m.elapsed;
  std::sort(sorted.begin(), sorted.end());
  r.minMs = sorted.front();
  r.maxMs = sorted.back();
  auto pct = [&](double p) {
    // Nearest rank: with 4 samples, p = 0.5 gives ceil(2) - 1 = 1, the second smallest. The clamps
    // keep the index inside the vector.
    double pos = std::ceil(p * dn) - 1;
    if (pos < 0) pos = 0;
    if (pos > dn - 1) pos = dn - 1;
    return sorted[static_cast<size_t>(pos)];
  };
  r.p50Ms = pct(0.5);
  r.p90Ms = pct(0.9);
  r.p95Ms = pct(0.95);
  r.p99Ms = pct(0.99);

  double sq = 0;
  for (int64_t e : m.elapsed) {
    double d = static_cast<double>(e) - r.avgMs;
    sq += d * d;
  }
  // The sum is divided by n, not n - 1: samples of 100 and 200 ms have mean 150, squares adding up
  // to 5000, and a deviation of 50.
  r.stdDev = round1(std::sqrt(sq / dn));

  // Each number is an exclusive upper bound, so 100 ms falls into "100-250" and 2000 ms into
  // ">2s".
  static const std::pair<const char*, int64_t> kBuckets[] = {
      {"<100ms", 100}, {"100-250", 250}, {"250-500", 500},
      {"500-1s", 1000}, {"1-2s", 2000},  {">2s", int64_t{1} << 62}};
  int64_t counts[6] = {0, 0, 0, 0, 0, 0};
  for (int64_t e : m.elapsed) {
    size_t i = 0;
    while (i < 5 && e >= kBuckets[i].second) ++i;
    // Past every bound (only absurd values): the last bucket still takes it.
    counts[i]++;
  }
  for (size_t i = 0; i < 6; ++i) {
    r.histogram.push_back(
        {kBuckets[i].first, counts[i], round1(static_cast<double>(counts[i]) / dn * 100)});
  }

  // Measured from the earliest start to the latest end, in seconds. Starts at 1000 and 1500 with
  // 200 and 700 ms end at 2200 at the latest: 1.2 s, and 2 samples give 1.67 per second. A span of
  // zero or less becomes 1 to keep the division meaningful.
  double span = (static_cast<double>(m.latestEnd) - static_cast<double>(m.earliest)) / 1000;
  if (!(span > 0)) span = 1;
  r.durationS = round1(span);
  r.throughput = round2(dn / span);

  struct Acc {
    int64_t count = 0, sum = 0, errors = 0;
  };
  std::map<int64_t, Acc> secs;
  for (size_t i = 0; i < n; ++i) {
    // Samples are grouped by the second they started in, counted from the earliest start: 1999 ms
    // after it is second 1. A difference that wrapped to a negative number goes into second 0.
    int64_t sec = wrapSub(m.starts[i], m.earliest) / 1000;
    if (sec < 0) sec = 0;
    Acc& a = secs[sec];
    a.count++;
    a.sum = wrapAdd(a.sum, m.elapsed[i]);
    if (m.failed[i]) a.errors++;
  }
  r.series.reserve(secs.size());
  // The map yields seconds in ascending order; seconds in which nothing started have no entry in
  // the series.
  for (const auto& [t, a] : secs) {
    LoadBucket b{t, a.count, round1(static_cast<double>(a.sum) / static_cast<double>(a.count)),
                 a.errors};
    r.peakRps = std::max(r.peakRps, b.count);
    r.peakAvgMs = std::max(r.peakAvgMs, b.avgMs);
    r.series.push_back(b);
  }
  r.peakAvgMs = round1(r.peakAvgMs);
  return r;
}

Result<LoadResult> parseJTLBytes(std::string_view bytes) {
  JtlReader rd;
  rd.feed(bytes);
  return rd.finish();
}

Result<LoadResult> parseJTL(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    return Error("open " + path + ": " + errnoText(errno));
  }
  JtlReader rd;
  // One 64 KiB buffer is reused for the whole file; only the bytes just read are fed.
  std::vector<char> buf(1 << 16);
  size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) rd.feed({buf.data(), got});
  std::fclose(f);
  return rd.finish();
}

}  // namespace bf::traffic
