#pragma once
// Label and field selectors as the API server reads them from ?labelSelector= and
// ?fieldSelector=.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace bf::kubesim {

struct Requirement {
  enum class Op { Equals, NotEquals, In, NotIn, Exists, DoesNotExist };
  std::string key;
  Op op = Op::Equals;
  std::vector<std::string> values;
};

// Equality forms (k=v, k==v, k!=v) and set forms (k in (a,b), k notin (a), k, !k),
// comma-separated; all requirements must hold. Empty text selects everything.
class LabelSelector {
 public:
  static Result<LabelSelector> parse(std::string_view text);
  bool matches(const std::map<std::string, std::string>& labels) const;
  bool empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

// Equality forms only (a.b=v, a.b==v, a.b!=v), comma-separated. A field is a dotted
// path into the object; a missing field reads as "".
class FieldSelector {
 public:
  static Result<FieldSelector> parse(std::string_view text);
  // lookup gives the field's value as text, or nullopt when the object has none.
  bool matches(const std::function<std::optional<std::string>(const std::string&)>& lookup) const;
  bool empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

}  // namespace bf::kubesim
