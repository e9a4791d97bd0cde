/*
 * Parses label and field selector text into lists of Requirement and tests objects against them.
 * Both parsers cut the text into comma-separated terms and share parseEquality() for the = and !=
 * forms; LabelSelector adds the set and existence forms. A term that cannot be read fails the
 * whole parse with code 400, so a selector never holds only part of its text. matches() then
 * requires every stored requirement to hold.
 */
#include "core/selectors.h"

#include "platform/base/strings.h"

namespace bf::kubesim {

namespace {

// Splits at commas outside parentheses, so "env in (a,b),tier=x" has two terms.
std::vector<std::string> splitTerms(std::string_view s) {
  // The text after the last comma is pushed even when empty, so "a=b," yields a blank second term,
  // which LabelSelector::parse() rejects.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(cur);
  return out;
}

// Finds the operator of an equality term: "!=", "==" or "=". Returns its position and
// length, or npos.
std::pair<size_t, size_t> findEqualityOp(std::string_view t) {
  // The first operator from the left wins, so "k=a=b" has key "k" and value "a=b". For "k==v" the
  // length 2 keeps the second '=' out of the value.
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '!' && i + 1 < t.size() && t[i + 1] == '=') return {i, 2};
    if (t[i] == '=') return {i, (i + 1 < t.size() && t[i + 1] == '=') ? size_t{2} : size_t{1}};
  }
  return {std::string_view::npos, 0};
}

Result<Requirement> parseEquality(std::string_view term, std::string_view what) {
  auto [pos, len] = findEqualityOp(term);
  if (pos == std::string_view::npos) {
    return Error("invalid " + std::string(what) + " selector: '" + std::string(term) + "'", 400);
  }
  Requirement r;
  r.key = std::string(trimSpace(term.substr(0, pos)));
  r.op = term[pos] == '!' ? Requirement::Op::NotEquals : Requirement::Op::Equals;
  r.values.push_back(std::string(trimSpace(term.substr(pos + len))));
  // An empty value is allowed ("k=" asks for an empty string), but an empty key is not.
  if (r.key.empty()) {
    return Error("invalid " + std::string(what) + " selector: '" + std::string(term) + "'", 400);
  }
  return r;
}

bool isSetTerm(std::string_view t, std::string_view word, size_t& at) {
  // " in (" / " notin (" with the key before it.
  std::string pat = " ";
  pat += word;
  pat += ' ';
  // The spaces around the word keep a key such as "main" from matching "in". On success `at` is
  // the space that ends the key; on failure it is left untouched.
  size_t p = t.find(pat);
  if (p == std::string_view::npos) return false;
  at = p;
  return true;
}

}  // namespace

Result<LabelSelector> LabelSelector::parse(std::string_view text) {
  LabelSelector sel;
  // Blank text has to return here, since splitTerms() would turn it into one empty term and so
  // into an error.
  if (trimSpace(text).empty()) return sel;
  for (const auto& raw : splitTerms(text)) {
    std::string_view term = trimSpace(raw);
    if (term.empty()) return Error("invalid label selector: empty term", 400);
    size_t at = 0;
    bool notIn = isSetTerm(term, "notin", at);
    // Set forms are tried before looking for '=', so an '=' inside the parentheses stays part of a
    // value.
    if (notIn || isSetTerm(term, "in", at)) {
      Requirement r;
      r.key = std::string(trimSpace(term.substr(0, at)));
      r.op = notIn ? Requirement::Op::NotIn : Requirement::Op::In;
      // 7 and 4 are the lengths of " notin " and " in ". In "env notin (a,b)" the match is at 3,
      // so the list starts at 10 and rest is "(a,b)".
      std::string_view rest = trimSpace(term.substr(at + (notIn ? 7 : 4)));
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')' || r.key.empty()) {
        return Error("invalid label selector: '" + std::string(term) + "'", 400);
      }
      for (const auto& v : split(rest.substr(1, rest.size() - 2), ",")) {
        r.values.push_back(std::string(trimSpace(v)));
      }
      sel.reqs_.push_back(std::move(r));
      continue;
    }
    if (term.find('=') != std::string_view::npos) {
      auto r = parseEquality(term, "label");
      if (!r) return r.error();
      sel.reqs_.push_back(std::move(*r));
      continue;
    }
    Requirement r;
    if (term.front() == '!') {
      r.op = Requirement::Op::DoesNotExist;
      r.key = std::string(trimSpace(term.substr(1)));
    } else {
      r.op = Requirement::Op::Exists;
      r.key = std::string(term);
    }
    // Only a bare key or "!key" is left by now. The character check turns down malformed set terms
    // such as "k in(a)", which lacks the space that isSetTerm() needs.
    if (r.key.empty() || r.key.find_first_of(" ()!") != std::string::npos) {
      return Error("invalid label selector: '" + std::string(term) + "'", 400);
    }
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

bool LabelSelector::matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    // Also serves Equals and NotEquals, whose value list holds a single entry. It is false for a
    // missing label.
    auto in = [&] {
      if (!has) return false;
      for (const auto& v : r.values) {
        if (v == it->second) return true;
      }
      return false;
    };
    switch (r.op) {
      case Requirement::Op::Equals:
      case Requirement::Op::In:
        if (!in()) return false;
        break;
      case Requirement::Op::NotEquals:
      case Requirement::Op::NotIn:
        // As the API server: a missing label satisfies "!=" and "notin".
        if (in()) return false;
        break;
      case Requirement::Op::Exists:
        if (!has) return false;
        break;
      case Requirement::Op::DoesNotExist:
        if (has) return false;
        break;
    }
  }
  return true;
}

Result<FieldSelector> FieldSelector::parse(std::string_view text) {
  FieldSelector sel;
  if (trimSpace(text).empty()) return sel;
  // Field selectors have no parenthesised lists, so each comma ends a term.
  for (const auto& raw : split(text, ",")) {
    std::string_view term = trimSpace(raw);
    auto r = parseEquality(term, "field");
    if (!r) return r.error();
    sel.reqs_.push_back(std::move(*r));
  }
  return sel;
}

bool FieldSelector::matches(
    const std::function<std::optional<std::string>(const std::string&)>& lookup) const {
  for (const auto& r : reqs_) {
    std::string v = lookup(r.key).value_or("");
    // parseEquality() stores exactly one value in each requirement, so front() exists. With a
    // missing field read as "", "a.b=" matches an object without a.b, and so does "a.b!=x".
    bool eq = v == r.values.front();
    if (r.op == Requirement::Op::Equals && !eq) return false;
    if (r.op == Requirement::Op::NotEquals && eq) return false;
  }
  return true;
}

}  // namespace bf::kubesim
