/*
 * Parses the whole body with simdjson, copies the head's texts out, then walks the series and
 * hands labels and values to the visitor as views into the parser's storage, so a visitor that
 * keeps them past readMatrix must copy them. The walk starts only when the head says "success" and
 * "matrix". Text that simdjson refuses is read by parse(), written out again and given to simdjson
 * a second time.
 */
#include "platform/json/matrix.h"

#include <simdjson.h>

#include "platform/json/value.h"

namespace bf::json {

namespace {

// The copy lets the head outlive the parser; a value that is no string reads as empty.
std::string textOf(simdjson::dom::element e) {
  std::string_view s;
  return e.get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string();
}

std::optional<simdjson::dom::element> member(simdjson::dom::object o, std::string_view key) {
  simdjson::dom::element e;
  if (o.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
  return e;
}

Status visitResult(simdjson::dom::array result, MatrixVisitor& visitor) {
  MatrixVisitor::Labels labels;
  for (simdjson::dom::element series : result) {
    labels.clear();
    simdjson::dom::object s;
    const bool isObject = series.get_object().get(s) == simdjson::SUCCESS;
    if (isObject) {
      if (auto metric = member(s, "metric")) {
        simdjson::dom::object m;
        if (metric->get_object().get(m) == simdjson::SUCCESS) {
          for (auto kv : m) {
            std::string_view v;
            // A label whose value is no string is kept, with empty text.
            if (kv.value.get_string().get(v) != simdjson::SUCCESS) v = {};
            labels.emplace_back(kv.key, v);
          }
        }
      }
    }
    // A skipped series is left before its "values" are looked at, so a malformed list there is no
    // error. An entry that is no object arrives here with no labels.
    if (!visitor.series(labels)) continue;
    simdjson::dom::array values;
    auto v = isObject ? member(s, "values") : std::nullopt;
    if (!v || v->get_array().get(values) != simdjson::SUCCESS) {
      return Error("a series has no \"values\" list");
    }
    for (simdjson::dom::element pair : values) {
      simdjson::dom::array p;
      if (pair.get_array().get(p) != simdjson::SUCCESS || p.size() != 2) {
        return Error("a sample is not [time, value]");
      }
      double t = 0;
      // Whole numbers pass too: simdjson converts them to double.
      if (p.at(0).get_double().get(t) != simdjson::SUCCESS) {
        return Error("a sample is not [time, value]");
      }
      std::string_view text;
      std::optional<std::string_view> value;
      if (p.at(1).get_string().get(text) == simdjson::SUCCESS) value = text;
      if (auto st = visitor.sample(t, value); !st) return st;
    }
  }
  return {};
}

}  // namespace

Result<MatrixHead> readMatrix(std::string_view body, MatrixVisitor& visitor) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  bool parsed = false;
  try {
    parsed = parser.parse(body.data(), body.size()).get(doc) == simdjson::SUCCESS;
  } catch (const std::exception&) {
  }
  if (!parsed) {
    // The tree reader's wording of what is wrong (it also takes what simdjson is stricter
    // about, such as invalid UTF-8 in a text: then read it as a tree, as a rare case).
    auto slow = parse(body);
    if (!slow.ok()) return Error(slow.error().text, kMatrixNotJson);
    // simdjson unescapes strings into the parser's own buffer, so the views stay good after this
    // text is gone.
    std::string again = slow->dump();
    if (parser.parse(again.data(), again.size()).get(doc) != simdjson::SUCCESS) {
      return Error("unreadable answer", kMatrixNotJson);
    }
  }
  MatrixHead head;
  simdjson::dom::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) {
    head.object = false;
    return head;
  }
  if (auto e = member(top, "status")) head.status = textOf(*e);
  if (auto e = member(top, "errorType")) head.errorType = textOf(*e);
  if (auto e = member(top, "error")) head.error = textOf(*e);
  simdjson::dom::object data;
  auto d = member(top, "data");
  if (d && d->get_object().get(data) == simdjson::SUCCESS) {
    if (auto e = member(data, "resultType")) head.resultType = textOf(*e);
  }
  if (head.status != "success" || head.resultType != "matrix") return head;
  // resultType can be "matrix" only if data was read as an object, so data is set here.
  auto result = member(data, "result");
  if (!result || result->is_null()) return head;
  simdjson::dom::array list;
  if (result->get_array().get(list) != simdjson::SUCCESS) {
    return Error("\"result\" is not a list");
  }
  // The visitor may already have taken series and samples when this error comes.
  if (auto st = visitResult(list, visitor); !st) return st.error();
  return head;
}

}  // namespace bf::json
