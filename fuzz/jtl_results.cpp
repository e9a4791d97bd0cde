// The load test's results file: whatever bytes the load tool leaves behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "traffic/jtl.h"

namespace {

std::string summary(const bf::Result<bf::traffic::LoadResult>& r) {
  if (!r) return "error: " + r.error().text;
  bf::json::Writer w;
  r->toJson(w);
  return w.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto whole = bf::traffic::parseJTLBytes(bytes);
  // Read in two pieces split anywhere (a CR/LF pair included), the answer is the same:
  // the file is read in chunks whose edges fall where they may.
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  bf::traffic::JtlReader rd;
  rd.feed(bytes.substr(0, cut));
  rd.feed(bytes.substr(cut));
  if (summary(whole) != summary(rd.finish())) __builtin_trap();
  return 0;
}
