// kubeconfig text: the YAML tree and the accessors start-up and the context switch use.
// Building a client configuration is left out: it reads the files the text names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kube/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto kc = bf::kube::Kubeconfig::parse(text, "/nonexistent");
  if (!kc) return 0;
  (void)kc->currentContext();
  for (const auto& name : kc->contextNames()) {
    if (!kc->hasContext(name)) __builtin_trap();
    kc->setCurrentContext(name);
  }
  return 0;
}
