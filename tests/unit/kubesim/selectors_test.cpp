/*
 * Parses label and field selectors and checks which objects they match. Label selectors are tested
 * against a map of labels, field selectors against a lookup function that may find no value. The
 * case tables also fix how the two differ when a key is missing or stands alone.
 */
#include "core/selectors.h"

#include <gtest/gtest.h>

namespace bf::kubesim {
namespace {

TEST(LabelSelector, MatchesLikeTheApiServer) {
  const std::map<std::string, std::string> labels = {{"app", "api"}, {"tier", "web"}};
  struct Case {
    const char* selector;
    bool match;
  };
  // An empty selector matches everything. Commas join terms that must all hold, but a comma inside
  // parentheses separates values, so "app in (api,cache),tier=web" is two terms and not three.
  for (const Case& c : std::initializer_list<Case>{
           {"", true},
           {"app=api", true},
           {"app==api", true},
           {"app=web", false},
           {"app!=web", true},
           {"missing!=x", true},  // a missing label satisfies "!="
           {"app=api,tier=web", true},
           {"app=api,tier=db", false},
           {"app in (api,cache)", true},
           {"app in (cache, db)", false},
           {"app notin (cache)", true},
           {"missing notin (a)", true},
           {"app in (api,cache),tier=web", true},
           {"tier", true},
           {"missing", false},
           {"!missing", true},
           {"!app", false},
       }) {
    auto sel = LabelSelector::parse(c.selector);
    ASSERT_TRUE(sel) << c.selector << ": " << sel.error().text;
    EXPECT_EQ(sel->matches(labels), c.match) << c.selector;
  }
}

TEST(LabelSelector, RejectsMalformedTerms) {
  // A term without a key, a value list without parentheses, an empty term between commas, and a
  // list that is not closed.
  for (const char* bad : {"=x", "app in api", "a,,b", "app in (a"}) {
    EXPECT_FALSE(LabelSelector::parse(bad)) << bad;
  }
}

TEST(FieldSelector, ComparesDottedFieldsAsText) {
  const std::map<std::string, std::string> fields = {{"metadata.name", "web-1"},
                                                     {"status.phase", "Running"},
                                                     {"type", "Warning"},
                                                     {"involvedObject.kind", "Pod"},
                                                     {"involvedObject.name", "web-1"}};
  // A missing field is reported as nullopt, and the "spec.nodeName=" case below shows that it
  // compares equal to empty text.
  auto lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = fields.find(k);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* selector;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"type=Warning", true},
           {"type=Normal", false},
           {"involvedObject.name=web-1,involvedObject.kind=Pod", true},
           {"involvedObject.name=web-1,involvedObject.kind=Node", false},
           {"status.phase!=Running", false},
           {"status.phase!=Pending", true},
           {"spec.nodeName=", true},  // unscheduled: the field is missing
           {"spec.nodeName=n1", false},
           {"metadata.name==web-1", true},
       }) {
    auto sel = FieldSelector::parse(c.selector);
    ASSERT_TRUE(sel) << c.selector;
    EXPECT_EQ(sel->matches(lookup), c.match) << c.selector;
  }
  // A bare key tests for existence in a label selector, but a field selector needs an operator and
  // refuses it.
  EXPECT_FALSE(FieldSelector::parse("status.phase"));
}

}  // namespace
}  // namespace bf::kubesim
