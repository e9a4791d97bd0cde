/*
 * Turns a JSON usage profile into passes of samples: decodeProfile parses the text once, and
 * seedPass then builds one pass per call from its result. Nothing is random or kept between calls,
 * so the same arguments give the same samples.
 */
#include "history/seed.h"

#include <cmath>

#include "platform/json/value.h"

namespace bf::history {

namespace {

// The salt shifts both the wave and the peak, so series do not all move in step: salt 13 peaks at
// pass 84 (84 + 13 = 97), salt 0 at pass 0. Otherwise a base of 200 stays within 180 to 220.
int64_t vary(int64_t base, int64_t peak, int64_t pass, size_t salt) {
  if ((pass + static_cast<int64_t>(salt)) % 97 == 0 && peak > 0) return peak;
  const double wave = std::sin(static_cast<double>(pass) * 0.37 + static_cast<double>(salt));
  return std::max<int64_t>(0, std::llround(static_cast<double>(base) * (1.0 + 0.1 * wave)));
}

}  // namespace

Result<std::vector<SeedWorkload>> decodeProfile(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok()) return doc.error();
  const json::Value& list = (*doc)["workloads"];
  if (!list.isArray()) return Error("profile: want an object with a \"workloads\" list");
  // The samples decoder checks names and numbers the same way an ingest would.
  json::Array samples;
  for (const auto& w : list.asArray()) samples.push_back(w);
  json::Object wrap;
  wrap["samples"] = json::Value(std::move(samples));
  auto decoded = decodeIngest(json::Value(std::move(wrap)).dump());
  if (!decoded.ok()) return Error("profile: " + decoded.error().text);
  std::vector<SeedWorkload> out;
  for (size_t i = 0; i < decoded->size(); ++i) {
    const json::Value& w = list.asArray()[i];
    SeedWorkload s;
    // Decoded sample i is paired with list item i, so decodeIngest must keep the order and drop
    // nothing.
    s.sample = (*decoded)[i];
    s.cpu = w["cpu"].asInt();
    s.cpuPeak = w["cpuPeak"].asInt();
    s.mem = w["mem"].asInt();
    s.memPeak = w["memPeak"].asInt();
    s.hours = w["hours"].asDouble();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Sample> seedPass(const std::vector<SeedWorkload>& profile, int64_t pass,
                             int64_t passes, int64_t intervalMillis) {
  std::vector<Sample> out;
  const double agoHours =
      static_cast<double>((passes - 1 - pass) * intervalMillis) / 3'600'000.0;
  for (size_t i = 0; i < profile.size(); ++i) {
    const SeedWorkload& w = profile[i];
    // With 100 passes one minute apart and hours = 1, pass 39 is exactly 1 h old and is kept,
    // while pass 38 is skipped.
    if (w.hours > 0 && agoHours > w.hours) continue;
    Sample s = w.sample;
    s.cpuPerPod = vary(w.cpu, w.cpuPeak, pass, i * 13);
    s.memPerPod = vary(w.mem, w.memPeak, pass, i * 13 + 5);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace bf::history
