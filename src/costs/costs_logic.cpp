/*
 * Works out the date windows and arguments of the cost queries, and reshapes the tool's JSON into
 * rows and those rows into the answer. A window passes through formatDay into the argument list.
 * The tool's output passes through periods and then member or textAt, which carry a path such as
 * ResultsByTime[0].Groups[2] so that an error names the spot that does not fit. Wrong structure is
 * therefore an error, while a malformed amount text counts as 0. The functions share no state, and
 * the current time is passed in.
 */
#include "costs/costs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/json/members.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace bf::costs {

namespace {

using namespace std::chrono;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly "YYYY-MM" with a month of 01..12; anything else (month 13, a two-digit year,
// trailing text) is no month at all, so nothing rolls over into another year.
std::optional<year_month> parseMonth(std::string_view s) {
  // The length is checked first, so the fixed indexes below are in range.
  if (s.size() != 7 || s[4] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (!isDigit(s[i])) return std::nullopt;
  }
  int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  unsigned m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  // year_month would hold month 13 without complaint, so the range has to be checked here.
  if (m < 1 || m > 12) return std::nullopt;
  return year{y} / month{m};
}

// floor rounds towards the earlier day, so a time before 1970 also lands on its own day.
sys_days utcToday(system_clock::time_point now) { return floor<days>(now); }

Error wrongKind(const std::string& where, const char* want, const json::Value& got) {
  return Error(where + ": expected " + want + ", found " + json::kindName(got));
}

// Walks `path` from v. A member that is absent or null is left out, as a decoder into
// plain records would leave it zero; one of another kind than wanted is an error.
// Returns nullptr when absent.
Result<const json::Value*> member(const json::Value& v, const std::string& where,
                                  std::initializer_list<const char*> path,
                                  json::Value::Kind want, const char* wantName) {
  const json::Value* cur = &v;
  std::string at = where;
  for (const char* name : path) {
    if (!cur->isObject()) return wrongKind(at, "an object", *cur);
    at += std::string(".") + name;
    // A null anywhere along the path ends the walk like an absent member, so nothing below it is
    // looked up.
    if (!cur->has(name) || (*cur)[name].isNull()) return static_cast<const json::Value*>(nullptr);
    cur = &(*cur)[name];
  }
  // Only the last member must be of the wanted kind; the ones before it need only be objects.
  if (cur->kind() != want) return wrongKind(at, wantName, *cur);
  return cur;
}

Result<std::string> textAt(const json::Value& v, const std::string& where,
                           std::initializer_list<const char*> path) {
  auto m = member(v, where, path, json::Value::Kind::String, "a string");
  if (!m) return m.error();
  // Absent text becomes empty and the caller decides what that means: an error for a start date, 0
  // for an amount.
  return *m ? (*m)->asString() : std::string();
}

// The periods of a report; a document without them is not Cost Explorer's answer.
Result<const json::Array*> periods(const json::Value& doc) {
  if (!doc.isObject()) return wrongKind("output", "an object", doc);
  auto rbt = member(doc, "output", {"ResultsByTime"}, json::Value::Kind::Array, "an array");
  if (!rbt) return rbt.error();
  if (!*rbt) return Error("output has no ResultsByTime");
  // The pointer leads into `doc`, so the document must outlive the list.
  return &(*rbt)->asArray();
}

}  // namespace

CostWindow dailyCostWindow(system_clock::time_point now) {
  sys_days today = utcToday(now);
  year_month_day ymd{today};
  // Month arithmetic carries into the year: on 2026-01-15 the window runs from 2025-12-01 to
  // 2026-01-15.
  year_month previous = year_month{ymd.year(), ymd.month()} - months{1};
  return CostWindow{sys_days{previous / 1}, today};
}

CostWindow costMonthWindow(std::string_view monthText, system_clock::time_point now) {
  sys_days today = utcToday(now);
  year_month_day t{today};
  year_month ym = parseMonth(monthText).value_or(year_month{t.year(), t.month()});
  sys_days start{ym / 1};
  sys_days end{(ym + months{1}) / 1};
  // The cut at today must come before the widening. On 2026-03-14, 2026-02 gives 02-01 to 03-01
  // and 2026-03 gives 03-01 to 03-14. For 2026-05 the cut puts the end before the start, and the
  // next line makes it 05-01 to 05-02.
  if (end > today) end = today;
  if (end <= start) end = start + days{1};
  return CostWindow{start, end};
}

std::string formatDay(sys_days d) {
  year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

namespace {
std::string periodArg(const CostWindow& w) {
  return "Start=" + formatDay(w.start) + ",End=" + formatDay(w.end);
}
}  // namespace

std::vector<std::string> dailyCostArgs(const CostWindow& w) {
  return {"ce",       "get-cost-and-usage", "--time-period", periodArg(w), "--granularity",
          "DAILY",    "--metrics",          "UnblendedCost", "--output",   "json"};
}

std::vector<std::string> serviceCostArgs(const CostWindow& w) {
  // The grouping by service is what fills the Groups that parseServiceCosts reads; the daily query
  // has none, so parseDailyCosts reads Total instead.
  return {"ce",        "get-cost-and-usage",
          "--time-period", periodArg(w),
          "--granularity", "MONTHLY",
          "--metrics",     "UnblendedCost",
          "--group-by",    "Type=DIMENSION,Key=SERVICE",
          "--output",      "json"};
}

double parseAmount(std::string_view s) {
  // A plain decimal: sign, digits with at most one point, optional exponent. strtod
  // alone would also take hex, "inf", "nan" and a leading part of "1,234.50".
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  // Empty text, a lone sign and a lone point end here, while ".5" and "5." both pass.
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return 0;
  }
  // The scan must have used up the text: for "1,234.50" it stops at the comma with i = 1 of 8,
  // giving 0.
  if (i != s.size()) return 0;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string text(s);
  double v = std::strtod(text.c_str(), nullptr);
  // Text like "1e999" passes the scan but overflows to infinity, which would swamp any sum it is
  // added to.
  return std::isfinite(v) ? v : 0;
}

Result<std::vector<CostPoint>> parseDailyCosts(std::string_view out) {
  auto doc = json::parse(out);
  if (!doc) return doc.error();
  auto list = periods(*doc);
  if (!list) return list.error();
  std::vector<CostPoint> points;
  points.reserve((*list)->size());
  for (size_t i = 0; i < (*list)->size(); ++i) {
    const json::Value& p = (**list)[i];
    std::string where = "ResultsByTime[" + std::to_string(i) + "]";
    if (!p.isObject()) return wrongKind(where, "an object", p);
    auto start = textAt(p, where, {"TimePeriod", "Start"});
    if (!start) return start.error();
    // A day without a date cannot be placed on the chart.
    if (start->empty()) return Error(where + ".TimePeriod.Start is missing");
    auto amount = textAt(p, where, {"Total", "UnblendedCost", "Amount"});
    if (!amount) return amount.error();
    points.push_back(CostPoint{std::move(*start), parseAmount(*amount)});
  }
  return points;
}

Result<std::vector<ServiceCost>> parseServiceCosts(std::string_view out) {
  auto doc = json::parse(out);
  if (!doc) return doc.error();
  auto list = periods(*doc);
  if (!list) return list.error();
  // Keyed by service name, so a service found in several periods or groups ends up as one row.
  std::map<std::string, double> sums;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    const json::Value& p = (**list)[i];
    std::string where = "ResultsByTime[" + std::to_string(i) + "]";
    if (!p.isObject()) return wrongKind(where, "an object", p);
    auto groups = member(p, where, {"Groups"}, json::Value::Kind::Array, "an array");
    if (!groups) return groups.error();
    // A period without groups adds nothing and is not an error.
    if (!*groups) continue;
    for (size_t j = 0; j < (*groups)->asArray().size(); ++j) {
      const json::Value& g = (*groups)->asArray()[j];
      std::string gw = where + ".Groups[" + std::to_string(j) + "]";
      if (!g.isObject()) return wrongKind(gw, "an object", g);
      auto keys = member(g, gw, {"Keys"}, json::Value::Kind::Array, "an array");
      if (!keys) return keys.error();
      std::string name;
      if (*keys && !(*keys)->asArray().empty()) {
        // Only the first key is read, since the query groups by a single dimension.
        const json::Value& k = (*keys)->asArray()[0];
        if (!k.isNull() && !k.isString()) return wrongKind(gw + ".Keys[0]", "a string", k);
        name = k.asString();
      }
      // Groups without a name share one sum.
      if (name.empty()) name = "unknown";
      auto amount = textAt(g, gw, {"Metrics", "UnblendedCost", "Amount"});
      if (!amount) return amount.error();
      sums[name] += parseAmount(*amount);
    }
  }
  std::vector<ServiceCost> services;
  for (auto& [name, usd] : sums) {
    // The limit applies to the finished sum, not to single amounts: 3.00 and a credit of -3.00
    // cancel out and vanish, while ten amounts of 0.001 add up to a row.
    if (usd > 0.005) services.push_back(ServiceCost{name, usd});
  }
  // Equal sums keep name order (the map's), so the answer is the same every time.
  std::stable_sort(services.begin(), services.end(),
                   [](const ServiceCost& a, const ServiceCost& b) { return a.usd > b.usd; });
  return services;
}

std::string encodeCostPoints(const std::vector<CostPoint>& points) {
  json::Writer w;
  w.beginArray();
  for (const auto& p : points) w.beginObject().member("date", p.date).member("usd", p.usd).endObject();
  w.endArray();
  return w.take();
}

std::string encodeServiceCosts(const std::vector<ServiceCost>& services) {
  json::Writer w;
  w.beginArray();
  for (const auto& s : services) {
    w.beginObject().member("service", s.service).member("usd", s.usd).endObject();
  }
  w.endArray();
  return w.take();
}

std::string friendlyAwsErr(std::string_view stderrText, std::string_view runErr) {
  std::string text(trimSpace(stderrText));
  if (text.empty()) text = std::string(runErr);
  // Only one text is searched: once standard error holds anything, the run error plays no part.
  if (text.find("executable file not found") != std::string::npos) {
    return "aws CLI not found on PATH";
  }
  if (text.find("NoCredentials") != std::string::npos ||
      text.find("Unable to locate credentials") != std::string::npos) {
    return "no AWS credentials for the active cluster's profile - run `aws sso login` (or "
           "`aws configure`) for it, then retry";
  }
  return text;
}

std::string redactValues(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "[redacted]");
      // Steps over the ten characters of "[redacted]". Searching from `at` again would find a
      // secret such as "redact" inside the marker and never end.
      at += 10;
    }
  }
  return text;
}

}  // namespace bf::costs
