// The change feed: watches from a list's version, selectors, bookmarks, the bounded
// history and its 410s, dropped watches, paged lists of one snapshot, churn, traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/api.h"
#include "core/feed.h"
#include "collector.h"
#include "platform/base/strings.h"

namespace bf::kubesim {
namespace {

using namespace std::chrono_literals;

const std::string kFixtures = std::string(BF_SOURCE_DIR) + "/tests/fixtures/";

// One request handled on its own thread (a watch blocks); join() waits for its end.
struct Running {
  http::Request req;
  Collector out;
  std::thread t;
  // Cancel comes before join, or a watch still open would hold the join until its timeoutSeconds
  // ran out. A test that has joined t itself leaves it not joinable, so the join is skipped.
  ~Running() {
    req.ctx.cancel();
    if (t.joinable()) t.join();
  }
};

// Gives one text such as "MODIFIED:db-0 DELETED:migrate-db", so a single comparison checks number,
// order, type and name of the events.
std::string typesOf(const std::vector<json::Value>& events, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < events.size(); i++) {
    if (!out.empty()) out += " ";
    out += events[i]["type"].asString() + ":" + events[i]["object"]["metadata"]["name"].asString();
  }
  return out;
}

// Gives each test its own ApiServer loaded with basic.yaml. Requests go straight into api.handle()
// without a socket, and request() adds the token that SetUp sets.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fx = loadFixture(kFixtures + "basic.yaml");
    ASSERT_TRUE(fx) << fx.error().text;
    ASSERT_TRUE(api.addFixture(std::move(*fx)));
    api.setToken("t0k");
  }

  // Splits target at the first '?', so "/api/v1/pods?limit=2" gives the path "/api/v1/pods" and
  // the rawQuery "limit=2". The context must be cancellable, since ~Running ends a watch through
  // it.
  http::Request request(const std::string& method, const std::string& target,
                        const std::string& body = {}) {
    http::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.body = body;
    r.remoteAddr = "127.0.0.1:40000";
    r.headers.set("Authorization", "Bearer t0k");
    r.headers.set("Content-Type",
                  method == "PATCH" ? "application/merge-patch+json" : "application/json");
    r.ctx = Context::background().withCancel();
    return r;
  }
  struct Answer {
    int status;
    std::string body;
  };
  Answer call(const std::string& method, const std::string& target,
              const std::string& body = {}) {
    auto r = request(method, target, body);
    Collector w;
    api.handle(r, w);
    return {w.status, w.body};
  }
  // A body that does not parse becomes a default Value, so a failure shows in the caller's
  // expectations. Inside the class json:: still means the namespace, because lookup before ::
  // skips functions.
  json::Value json(const std::string& target) {
    auto w = call("GET", target);
    auto v = json::parse(w.body);
    return v ? *v : json::Value();
  }
  // The thread keeps the raw pointer r, which stays valid when the unique_ptr moves to the caller.
  // The request is filled in before the thread starts, so it needs no lock.
  std::unique_ptr<Running> start(const std::string& target) {
    auto run = std::make_unique<Running>();
    run->req = request("GET", target);
    run->t = std::thread([this, r = run.get()] { api.handle(r->req, r->out); });
    return run;
  }
  std::string listVersion(const std::string& path) {
    return json(path)["metadata"]["resourceVersion"].asString();
  }
  // labels is the text of a JSON object. A failed ASSERT_EQ returns from this helper and not from
  // the test, which then goes on.
  void patchLabels(const std::string& ns, const std::string& name, const std::string& labels) {
    auto w = call("PATCH", "/api/v1/namespaces/" + ns + "/pods/" + name,
                  R"({"metadata":{"labels":)" + labels + "}}");
    ASSERT_EQ(w.status, 200) << w.body;
  }

  ApiServer api{1, 1'700'000'000};
};

TEST_F(Watch, FromAListsVersionWithSelectorsAndOwnVersions) {
  // Both watches run on their own threads and may reach the server after the writes below. Passing
  // rv gives the same events either way, as the changes after it are replayed from the history.
  std::string rv = listVersion("/api/v1/namespaces/shop/pods");
  // Writes after the list: one in another namespace, an object entering and leaving
  // the label selection, a deletion.
  auto all = start("/api/v1/namespaces/shop/pods?watch=true&timeoutSeconds=5&resourceVersion=" + rv);
  auto picked = start(
      "/api/v1/namespaces/shop/pods?watch=true&timeoutSeconds=5&labelSelector=tier%3Dhot"
      "&resourceVersion=" + rv);
  patchLabels("default", "gateway-7f6d5c4b3-m9k2p", R"({"tier":"hot"})");
  patchLabels("shop", "db-0", R"({"tier":"hot"})");
  patchLabels("shop", "db-0", R"({"tier":"cold"})");
  ASSERT_EQ(call("DELETE", "/api/v1/namespaces/shop/pods/migrate-db").status, 200);

  ASSERT_TRUE(all->out.waitEvents(3));
  ASSERT_TRUE(picked->out.waitEvents(2));
  auto events = all->out.events();
  EXPECT_EQ(typesOf(events), "MODIFIED:db-0 MODIFIED:db-0 DELETED:migrate-db");
  // For the selecting watch db-0 gaining tier=hot is an ADDED and losing it a DELETED, while the
  // same two patches are MODIFIED events for the other watch.
  EXPECT_EQ(typesOf(picked->out.events()), "ADDED:db-0 DELETED:db-0");
  // Each object carries the version of its own change, in order, after the list's.
  int64_t last = std::stoll(rv);
  for (const auto& e : events) {
    int64_t v = std::stoll(e["object"]["metadata"]["resourceVersion"].asString());
    EXPECT_GT(v, last);
    last = v;
  }
  EXPECT_EQ(std::to_string(last), listVersion("/api/v1/pods"));
  EXPECT_EQ(all->out.status, 200);
}

TEST_F(Watch, FromNowSendsWhatExistsThenChanges) {
  // No version and version 0 act alike: the two existing pods come first, as ADDED events.
  for (const char* from : {"", "&resourceVersion=0"}) {
    auto w = start(std::string("/api/v1/namespaces/batch/pods?watch=true&timeoutSeconds=5") + from);
    // The patch must wait for both ADDED events. Sent sooner, it could become part of the initial
    // state and produce no MODIFIED.
    ASSERT_TRUE(w->out.waitEvents(2)) << from;
    patchLabels("batch", "import-once-h7g6f", R"({"seen":"yes"})");
    ASSERT_TRUE(w->out.waitEvents(3)) << from;
    EXPECT_EQ(typesOf(w->out.events()),
              "ADDED:import-once-h7g6f ADDED:report-28930000-7xk2p MODIFIED:import-once-h7g6f")
        << from;
  }
}

TEST_F(Watch, BookmarksOnlyWhenAskedAndTimeoutEnds) {
  api.setBookmarkInterval(50ms);
  std::string rv = listVersion("/api/v1/nodes");
  // This local hides the method start(), hence this->start below. The clock is read before either
  // watch begins, so the one-second lower bound does not depend on thread timing.
  auto start = std::chrono::steady_clock::now();
  auto with = this->start("/api/v1/nodes?watch=true&timeoutSeconds=1&allowWatchBookmarks=true"
                          "&resourceVersion=" + rv);
  auto without = this->start("/api/v1/nodes?watch=true&timeoutSeconds=1&resourceVersion=" + rv);
  with->t.join();
  without->t.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  auto events = with->out.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["type"].asString(), "BOOKMARK");
  EXPECT_EQ(events[0]["object"]["kind"].asString(), "Node");
  EXPECT_EQ(events[0]["object"]["metadata"]["resourceVersion"].asString(), rv);
  EXPECT_TRUE(without->out.events().empty());
}

TEST_F(Watch, HistoryWindowExpiresOldVersions) {
  api.setHistoryLimit(3);
  std::string rv = listVersion("/api/v1/pods");
  // With a limit of 3, four changes push the first one out. If rv is 10, changes 11 to 14 are made
  // and 12 to 14 kept, so a watch from 10 would miss 11.
  for (const char* v : {"a", "b", "c", "d"}) patchLabels("shop", "db-0", R"({"v":")" + std::string(v) + "\"}");
  // Too old at the start: HTTP 410 with an Expired Status.
  auto old = call("GET", "/api/v1/pods?watch=true&timeoutSeconds=1&resourceVersion=" + rv);
  EXPECT_EQ(old.status, 410);
  EXPECT_NE(old.body.find("\"reason\":\"Expired\""), std::string::npos) << old.body;
  // Inside the window: the last three changes.
  std::string recent = std::to_string(std::stoll(listVersion("/api/v1/pods")) - 3);
  // In the same numbers recent is 14 - 3 = 11, the oldest version a watch can still start from,
  // because 12, 13 and 14 are held.
  auto ok = start("/api/v1/pods?watch=true&timeoutSeconds=5&resourceVersion=" + recent);
  // Makes sure the watch is open before the compaction. One that started later would get the HTTP
  // 410 and no ERROR event.
  ASSERT_TRUE(ok->out.waitEvents(3));
  // Compaction ends the open watch with an ERROR event carrying a 410 Status.
  ASSERT_EQ(call("POST", "/_sim/compact").status, 200);
  ASSERT_TRUE(ok->out.waitEvents(4));
  ok->t.join();
  auto events = ok->out.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["type"].asString(), "ERROR");
  EXPECT_EQ(events[3]["object"]["code"].asInt(), 410);
  EXPECT_EQ(events[3]["object"]["reason"].asString(), "Expired");
}

TEST(Feed, AWatchThatFallsBehindTheWindowExpires) {
  Feed f(3);
  auto e = std::make_shared<Entry>();
  Feed::Watch w(f, 0);
  f.record({1, "pods", "ADDED", e, nullptr});
  auto first = w.next("pods", 10ms);
  EXPECT_EQ(first.changes.size(), 1u);
  // Changes 2 to 6 leave 4, 5 and 6 in the window of three. The watch has read up to 1, so 2 and 3
  // are lost to it, and its next read says expired instead of skipping them.
  for (int64_t rv = 2; rv <= 6; rv++) f.record({rv, rv % 2 ? "pods" : "nodes", "ADDED", e, nullptr});
  EXPECT_TRUE(w.next("pods", 10ms).expired);
  Feed::Watch late(f, 3);
  auto read = late.next("pods", 10ms);
  ASSERT_FALSE(read.expired);
  ASSERT_EQ(read.changes.size(), 1u);  // 4 and 6 were nodes
  EXPECT_EQ(read.changes[0].rv, 5);
  // last reaches 6 although the returned change is 5, so changes of other kinds do not hold a
  // reader's position back.
  EXPECT_EQ(read.last, 6);
}

TEST_F(Watch, DroppingWatchesEndsThem) {
  auto a = start("/api/v1/pods?watch=true&timeoutSeconds=60&resourceVersion=0");
  auto b = start("/api/v1/nodes?watch=true&timeoutSeconds=60&resourceVersion=0");
  // Version 0 sends the existing objects at once, so a first event proves the watch is open.
  // Without these waits the drop could come too early and count fewer than two.
  ASSERT_TRUE(a->out.waitEvents(1));
  ASSERT_TRUE(b->out.waitEvents(1));
  auto t0 = std::chrono::steady_clock::now();
  auto dropped = json::parse(call("DELETE", "/_sim/watches").body);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["dropped"].asInt(), 2);
  a->t.join();
  b->t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(json("/_sim/watches")["open"].asInt(), 0);
}

TEST_F(Watch, PagedListIsOneSnapshot) {
  auto whole = json("/api/v1/pods");
  const size_t total = whole["items"].asArray().size();
  ASSERT_GT(total, 5u);
  auto first = json("/api/v1/pods?limit=2");
  ASSERT_EQ(first["items"].asArray().size(), 2u);
  EXPECT_EQ(first["metadata"]["remainingItemCount"].asInt(), static_cast<int64_t>(total - 2));
  std::string token = first["metadata"]["continue"].asString();
  ASSERT_FALSE(token.empty());
  // Writes between pages do not show in them.
  ASSERT_EQ(call("DELETE", "/api/v1/namespaces/shop/pods/migrate-db").status, 200);
  patchLabels("shop", "db-0", R"({"late":"yes"})");
  std::vector<json::Value> items = first["items"].asArray();
  std::string version = first["metadata"]["resourceVersion"].asString();
  while (!token.empty()) {
    auto page = json("/api/v1/pods?limit=2&continue=" + token);
    EXPECT_EQ(page["metadata"]["resourceVersion"].asString(), version);
    for (const auto& i : page["items"].asArray()) items.push_back(i);
    token = page["metadata"]["continue"].asString();
  }
  ASSERT_EQ(items.size(), total);
  // The pages are compared with the list taken before the writes, so migrate-db must still be
  // there and db-0 must lack the label late.
  for (size_t i = 0; i < total; i++) EXPECT_EQ(items[i].dump(), whole["items"].asArray()[i].dump());

  // Bad and expired tokens.
  EXPECT_EQ(call("GET", "/api/v1/pods?limit=2&continue=nonsense").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/pods?limit=x").status, 400);
  auto again = json("/api/v1/pods?limit=2");
  std::string t2 = again["metadata"]["continue"].asString();
  EXPECT_EQ(call("GET", "/api/v1/nodes?limit=2&continue=" + t2).status, 400);  // another list's
  patchLabels("shop", "db-0", R"({"later":"yes"})");  // the history moves past the snapshot
  ASSERT_EQ(call("POST", "/_sim/compact").status, 200);
  auto expired = call("GET", "/api/v1/pods?limit=2&continue=" + t2);
  EXPECT_EQ(expired.status, 410);
  EXPECT_NE(expired.body.find("Expired"), std::string::npos);
}

TEST_F(Watch, TrafficCountsKindsAndBytes) {
  ASSERT_EQ(call("DELETE", "/_sim/requests").status, 200);
  auto list = call("GET", "/api/v1/pods");
  call("GET", "/api/v1/pods?limit=3");
  call("GET", "/api/v1/namespaces/shop/pods/db-0");
  // call() blocks until the watch ends, hence the timeout of zero.
  call("GET", "/api/v1/pods?watch=true&timeoutSeconds=0");
  call("DELETE", "/api/v1/namespaces/shop/pods/db-0");
  auto t = json("/_sim/traffic");
  EXPECT_EQ(t["/api/v1/pods"]["list"].asInt(), 2);
  EXPECT_EQ(t["/api/v1/pods"]["watch"].asInt(), 1);
  EXPECT_GE(t["/api/v1/pods"]["bytes"].asInt(), static_cast<int64_t>(list.body.size()));
  EXPECT_EQ(t["/api/v1/namespaces/shop/pods/db-0"]["get"].asInt(), 1);
  // A DELETE has no counter of its own and lands in "other".
  EXPECT_EQ(t["/api/v1/namespaces/shop/pods/db-0"]["other"].asInt(), 1);
  // The plain per-path totals stay as they were.
  EXPECT_EQ(json("/_sim/requests")["/api/v1/pods"].asInt(), 3);
}

TEST_F(Watch, ChurnCreatesDeletesAndModifiesPods) {
  std::string rv = listVersion("/api/v1/pods");
  auto w = start("/api/v1/pods?watch=true&timeoutSeconds=10&resourceVersion=" + rv);
  EXPECT_EQ(call("POST", "/_sim/churn", R"({"rate":-1})").status, 400);
  ASSERT_EQ(call("POST", "/_sim/churn", R"({"rate":400})").status, 200);
  ASSERT_TRUE(w->out.waitEvents(40, 5000ms));
  ASSERT_EQ(call("POST", "/_sim/churn", R"({"rate":0})").status, 200);
  // Read after the rate is set to 0. Churn that went on would raise the counter during the sleep
  // and break the comparison after it.
  int64_t changes = json("/_sim/churn")["changes"].asInt();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(json("/_sim/churn")["changes"].asInt(), changes);  // stopped
  std::string seen = typesOf(w->out.events());
  for (const char* type : {"ADDED:", "DELETED:", "MODIFIED:"}) {
    EXPECT_NE(seen.find(type), std::string::npos) << type << " in " << seen;
  }
}

}  // namespace
}  // namespace bf::kubesim
