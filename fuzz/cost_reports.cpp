// What the cost tool prints (or a tool in its place): the daily and per-service
// reports are decoded into figures or refused with a reason, and the month asked for
// by the page only ever becomes dates we format ourselves.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "costs/costs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto daily = bf::costs::parseDailyCosts(text)) {
    for (const auto& p : *daily) {
      if (!std::isfinite(p.usd)) std::abort();
    }
    (void)bf::costs::encodeCostPoints(*daily);
  } else if (daily.error().text.empty()) {
    std::abort();
  }
  if (auto services = bf::costs::parseServiceCosts(text)) {
    for (size_t i = 0; i < services->size(); ++i) {
      const auto& s = (*services)[i];
      // Negligible sums are dropped and the rest come largest first.
      if (!(s.usd > 0.005)) std::abort();
      if (i > 0 && (*services)[i - 1].usd < s.usd) std::abort();
    }
    (void)bf::costs::encodeServiceCosts(*services);
  } else if (services.error().text.empty()) {
    std::abort();
  }
  if (!std::isfinite(bf::costs::parseAmount(text))) std::abort();

  // The page's month: whatever it says, the window is two well-formed dates.
  auto w = bf::costs::costMonthWindow(text.substr(0, 64), std::chrono::system_clock::now());
  for (const auto& day : {bf::costs::formatDay(w.start), bf::costs::formatDay(w.end)}) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') std::abort();
  }
  if (w.start >= w.end) std::abort();
  return 0;
}
