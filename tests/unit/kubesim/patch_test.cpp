/*
 * Runs the two Kubernetes patch styles on the same small Deployment and compares the parts that
 * should change with those that should not. The strategic merge matches list items by key and
 * obeys directives inside the patch, while the plain merge patch replaces lists whole. Most steps
 * parse the Deployment afresh, so one patch does not affect the next.
 */
#include "core/patch.h"

#include <gtest/gtest.h>

namespace bf::kubesim {
namespace {

// A fatal ASSERT cannot be used in a function that returns a value, so bad JSON is recorded as a
// failure and the test goes on with null.
json::Value parse(const std::string& s) {
  auto v = json::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

// Two containers and both kinds of resource entry are here so that a patch to one has neighbours
// it could damage.
const char* kDeployment = R"({"spec":{"replicas":2,"template":{"spec":{"containers":[
  {"name":"app","image":"app:1","resources":{"requests":{"cpu":"100m","memory":"128Mi"},"limits":{"memory":"256Mi"}},
   "env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"ports":[{"containerPort":8080,"name":"http"}]},
  {"name":"sidecar","image":"proxy:1","resources":{"requests":{"cpu":"50m"}}}]}}}})";

TEST(StrategicMergePatch, SetResourcesPatchTouchesOnlyTheNamedContainerAndKeys) {
  // The shape kubectl set resources sends.
  auto out = applyStrategicMergePatch(parse(kDeployment), parse(R"({"spec":{"template":{"spec":{
    "$setElementOrder/containers":[{"name":"app"},{"name":"sidecar"}],
    "containers":[{"name":"app","resources":{"limits":{"cpu":"500m"},"requests":{"cpu":"250m"}}}]}}}})"));
  ASSERT_TRUE(out) << out.error().text;
  const auto& cs = (*out)["spec"]["template"]["spec"]["containers"].asArray();
  ASSERT_EQ(cs.size(), 2u);
  // The patch adds a cpu limit and changes the cpu request from 100m to 250m; both memory values
  // come from the original and must survive.
  EXPECT_EQ(
      cs[0]["resources"].dump(),
      R"({"limits":{"cpu":"500m","memory":"256Mi"},"requests":{"cpu":"250m","memory":"128Mi"}})");
  EXPECT_EQ(cs[0]["image"].asString(), "app:1");
  EXPECT_EQ(cs[0]["env"].asArray().size(), 2u);
  // The sidecar appears in the patch only in the order list, which carries its name and no new
  // values, so it comes out as it went in.
  EXPECT_EQ(cs[1].dump(),
            R"({"image":"proxy:1","name":"sidecar","resources":{"requests":{"cpu":"50m"}}})");
  EXPECT_EQ((*out)["spec"]["replicas"].asInt(), 2);
}

TEST(StrategicMergePatch, KeyedListsAndDirectives) {
  // The auto return type drops any reference, so the caller gets its own value; use the array
  // taken from it within the same statement.
  auto containers = [](const json::Value& v) {
    return v["spec"]["template"]["spec"]["containers"];
  };
  // env merges by name: B replaced, C appended.
  auto out = applyStrategicMergePatch(parse(kDeployment), parse(R"({"spec":{"template":{"spec":{
    "containers":[{"name":"app","env":[{"name":"B","value":"20"},{"name":"C","value":"3"}]}]}}}})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(containers(*out).asArray()[0]["env"].dump(),
            R"([{"name":"A","value":"1"},{"name":"B","value":"20"},{"name":"C","value":"3"}])");

  // $patch: delete removes one keyed item; a new item is appended.
  out = applyStrategicMergePatch(parse(kDeployment), parse(R"({"spec":{"template":{"spec":{
    "containers":[{"name":"sidecar","$patch":"delete"},{"name":"new","image":"n:1"}]}}}})"));
  ASSERT_TRUE(out);
  // Two containers less the sidecar plus the new one leaves two, with the new one last.
  EXPECT_EQ(containers(*out).asArray().size(), 2u);
  EXPECT_EQ(containers(*out).asArray()[1].dump(), R"({"image":"n:1","name":"new"})");

  // $patch: replace on a map replaces it whole; null removes a member.
  out = applyStrategicMergePatch(parse(kDeployment),
                                 parse(R"({"spec":{"replicas":null,"template":{"spec":{
    "containers":[{"name":"app","resources":{"$patch":"replace","requests":{"cpu":"1"}}}]}}}})"));
  ASSERT_TRUE(out);
  // Checking with has() tells a removed member from one that is present but null.
  EXPECT_FALSE((*out)["spec"].has("replicas"));
  // The old limits and memory request are gone, and the $patch marker itself does not reach the
  // result.
  EXPECT_EQ(containers(*out).asArray()[0]["resources"].dump(), R"({"requests":{"cpu":"1"}})");

  // Lists without a merge key (args) are replaced.
  out = applyStrategicMergePatch(parse(R"({"args":["a","b"]})"), parse(R"({"args":["c"]})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(), R"({"args":["c"]})");

  // A keyed item without its key is an error, not a silent append.
  EXPECT_FALSE(applyStrategicMergePatch(parse(kDeployment), parse(R"({"spec":{"template":{"spec":{
    "containers":[{"image":"x"}]}}}})")));
  // The patch itself must be an object; a list at the top is refused.
  EXPECT_FALSE(applyStrategicMergePatch(parse(kDeployment), parse("[1]")));
}

TEST(MergePatch, ReplacesListsAndRemovesNulls) {
  // The Deployment has no metadata, so this also checks that missing parents are created on the
  // way to the label.
  auto out = applyMergePatch(parse(kDeployment), parse(R"({"spec":{"replicas":5,"template":{"spec":{
    "containers":[{"name":"only"}]}}},"metadata":{"labels":{"a":"b"}}})"));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["spec"]["replicas"].asInt(), 5);
  EXPECT_EQ((*out)["spec"]["template"]["spec"]["containers"].dump(), R"([{"name":"only"}])");
  EXPECT_EQ((*out)["metadata"]["labels"]["a"].asString(), "b");
  // This patch goes onto the previous result, since the label it removes exists only there. The
  // emptied labels object stays.
  out = applyMergePatch(*out, parse(R"({"metadata":{"labels":{"a":null}}})"));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["metadata"]["labels"].dump(), "{}");
}

}  // namespace
}  // namespace bf::kubesim
