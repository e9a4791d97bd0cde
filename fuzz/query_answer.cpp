// A metrics server's query answer read without a tree (readMatrix) against the same text
// read as a tree: it never crashes, and when both read it, they see the same samples.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json/matrix.h"
#include "platform/json/value.h"

namespace {

struct Count : bf::json::MatrixVisitor {
  size_t seriesSeen = 0, samplesSeen = 0;
  bool series(const Labels&) override {
    ++seriesSeen;
    return true;
  }
  bf::Status sample(double, std::optional<std::string_view>) override {
    ++samplesSeen;
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Count c;
  auto head = bf::json::readMatrix(in, c);
  auto tree = bf::json::parse(in);
  if (!tree.ok()) {
    if (head.ok()) __builtin_trap();  // one reader took what the other refused
    return 0;
  }
  if (!head.ok() || !head->object || head->status != "success" || head->resultType != "matrix") {
    return 0;
  }
  const auto& result = (*tree)["data"]["result"];
  if (!result.isArray()) return 0;
  size_t series = 0, samples = 0;
  for (const auto& s : result.asArray()) {
    ++series;
    for (const auto& v : s["values"].asArray()) {
      (void)v;
      ++samples;
    }
  }
  if (series != c.seriesSeen || samples != c.samplesSeen) __builtin_trap();
  return 0;
}
