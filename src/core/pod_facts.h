#pragma once
// What the list views read of one pod, packed into one block: the live cache keeps
// these instead of the objects (a pod object decodes to several kilobytes of small
// allocations; its facts take one allocation of a few hundred bytes). Everything here
// is fixed by the object itself; what depends on the clock (the age), on usage, on the
// pod's Job or on events is added when a row is built.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/health.h"
#include "platform/kube/types.h"

namespace bf::core {

class PodFacts {
 public:
  // The container names, in spec order.
  class Names {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string_view*;
      using reference = std::string_view;
      iterator() = default;
      explicit iterator(const char* p) : p_(p) {}
      std::string_view operator*() const {
        uint32_t n;
        std::memcpy(&n, p_, sizeof n);
        return {p_ + sizeof n, n};
      }
      iterator& operator++() {
        p_ += sizeof(uint32_t) + (**this).size();
        return *this;
      }
      bool operator==(const iterator& o) const { return p_ == o.p_; }

     private:
      const char* p_ = nullptr;
    };
    Names(const char* b, const char* e) : b_(b), e_(e) {}
    iterator begin() const { return iterator(b_); }
    iterator end() const { return iterator(e_); }

   private:
    const char *b_, *e_;
  };

  std::string_view namespace_() const { return field(kNamespace); }
  std::string_view name() const { return field(kName); }
  std::string_view phase() const { return field(kPhase); }
  std::string_view nodeName() const { return field(kNodeName); }
  std::string_view podIP() const { return field(kPodIP); }
  // podStatusLine, and the whole text behind it when that line cut it short.
  std::string_view statusLine() const { return field(kStatusLine); }
  std::string_view statusFull() const { return field(kStatusFull); }
  // The controller's kind and name ("" without one).
  std::string_view ownerKind() const { return field(kOwnerKind); }
  std::string_view ownerName() const { return field(kOwnerName); }
  Names containers() const {
    return {text_.data() + end_[kOwnerName], text_.data() + text_.size()};
  }

  int64_t created = 0;  // Unix seconds
  ResourceSums requests, limits;
  PodCounts counts;
  bool isReady = false;

 private:
  friend PodFacts podFacts(const kube::Pod& p);
  enum Field {
    kNamespace,
    kName,
    kPhase,
    kNodeName,
    kPodIP,
    kStatusLine,
    kStatusFull,
    kOwnerKind,
    kOwnerName,
    kFields
  };
  std::string_view field(Field f) const {
    const uint32_t b = f == 0 ? 0 : end_[f - 1];
    return std::string_view(text_).substr(b, end_[f] - b);
  }
  std::string text_;  // the fields back to back, then each container name after its length
  uint32_t end_[kFields] = {};
};

PodFacts podFacts(const kube::Pod& p);

// "namespace/name", the key of the lookups by pod.
std::string podKey(std::string_view ns, std::string_view name);

// Summed container usage by pod ("namespace/name"), kept exact until a row is built.
using UsageByPod = std::unordered_map<std::string, ExactUsage>;
UsageByPod usageByPod(const std::vector<kube::PodMetrics>& metrics);

}  // namespace bf::core
