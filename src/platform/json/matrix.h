#pragma once
// A metrics query API's answer read without building a tree:
//   {"status": ..., "errorType": ..., "error": ..., "data": {"resultType": ...,
//    "result": [{"metric": {labels}, "values": [[time, "value"], ...]}, ...]}}
// A matrix of a few hundred thousand samples is read several times faster this way than
// through parse(), and holds no copy of the document beyond the parser's own.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace bf::json {

class MatrixVisitor {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;
  virtual ~MatrixVisitor() = default;
  // One series' labels, in the answer's order; false skips its samples.
  virtual bool series(const Labels& labels) = 0;
  // One sample of it: the time, and the value's text (none when the value is no text).
  // An error stops the reading and is what readMatrix gives.
  virtual Status sample(double time, std::optional<std::string_view> value) = 0;
};

struct MatrixHead {
  bool object = true;  // false: the answer is JSON but not an object (nothing else is set)
  std::string status, errorType, error, resultType;
};

// Error::code of an answer that is not JSON; the text is parse()'s.
inline constexpr int kMatrixNotJson = 1;

// Reads the head, and when it is a "success" "matrix" visits every series in order. A
// result that is no list, a series without a "values" list and a sample that is not
// [number, value] are errors with that reason.
Result<MatrixHead> readMatrix(std::string_view body, MatrixVisitor& visitor);

}  // namespace bf::json
