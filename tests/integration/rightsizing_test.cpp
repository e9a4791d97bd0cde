// The usage sampler and the right-sizing report end to end: the real dashboard on
// kubesim, posting to the real history service or to a recording stand-in.
#include <gtest/gtest.h>

#include <map>

#include "platform/json/value.h"
#include "stand-ins/history_stand_in.h"
#include "support/harness.h"

using namespace bft;

namespace {

std::string historyBinary() { return BF_HISTORY_BINARY; }

// A body that is not JSON fails the test without ending it. The caller gets a default Value, so
// its own checks still run and add their messages.
bf::json::Value parse(const std::string& body) {
  auto v = bf::json::parse(body);
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? *v : bf::json::Value();
}

// The real history service on a free port with its own database and token.
class HistoryService {
 public:
  // Seeding has to finish before the server starts, since both processes open the same h.db. A
  // failure throws because gtest's fatal assertions return from the function and cannot be used in
  // a constructor.
  explicit HistoryService(const std::string& seedProfile = {}) {
    // The free port serves here only as a number that differs between instances. The port the
    // service listens on is picked separately below.
    token_ = "tok-" + std::to_string(freePort());
    dir_.write("token", token_ + "\n", 0600);
    if (!seedProfile.empty()) {
      dir_.write("profile.json", seedProfile);
      // Seven hours of samples more than fill the six-hour window that the report uses by default.
      Process seed(historyBinary(), {"seed", "-db", dir_.file("h.db"), "-profile",
                                     dir_.file("profile.json"), "-hours", "7"});
      // A missing exit code means the seeding outlived its minute, which counts as a failure just
      // like a nonzero code.
      auto code = seed.wait(60s);
      if (!code || *code != 0) throw std::runtime_error("seed failed: " + seed.err());
    }
    const int port = freePort();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    proc_ = std::make_unique<Process>(
        historyBinary(), std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port),
                                                  "-db", dir_.file("h.db"), "-token-file",
                                                  dir_.file("token")});
    // The address is usable only once this line is printed, so waiting here spares the tests from
    // retrying refused connections.
    if (!proc_->waitForLine("brackenfold-history listening on ", 20s)) {
      throw std::runtime_error("history did not start: " + proc_->err());
    }
  }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  // The query is appended as it is given, so a caller must escape it. The right token is always
  // sent, which is why the tests of refusals call httpRequest themselves.
  HttpResult aggregate(const std::string& query) {
    return httpRequest("GET", url_ + "/api/usage/aggregate?" + query, {},
                       {{"Authorization", "Bearer " + token_}});
  }
  Process& process() { return *proc_; }

 private:
  // Members are destroyed in reverse order, so proc_ goes before the directory that holds its
  // database and token file.
  TempDir dir_;
  std::string token_, url_;
  std::unique_ptr<Process> proc_;
};

// Keys look like "shop/web". The namespace field is called "ns" in the service's rows and in
// ingest samples but "namespace" in the report, hence nsKey. Should two rows share a key, the
// later one replaces the earlier.
std::map<std::string, bf::json::Value> byWorkload(const bf::json::Value& rows, const char* nsKey) {
  std::map<std::string, bf::json::Value> m;
  for (const auto& r : rows.asArray()) m[r[nsKey].asString() + "/" + r["workload"].asString()] = r;
  return m;
}

}  // namespace

// Live samples from kubesim land in the real service; a seeded namespace gives verdicts.
TEST(Rightsizing, SamplerFeedsTheHistoryServiceAndTheReportJudgesIt) {
  // Seven hours of made-up history for workloads of their own namespace.
  HistoryService hist(R"({"workloads":[
    {"ns":"seeded","workload":"hot","ownerKind":"Deployment","replicas":2,"cpuReq":100,
     "memReq":1073741824,"cpu":95,"cpuPeak":99,"mem":536870912,"memPeak":600000000},
    {"ns":"seeded","workload":"idle","ownerKind":"Deployment","replicas":1,"cpuReq":1000,
     "memReq":1073741824,"cpu":100,"cpuPeak":200,"mem":104857600,"memPeak":209715200},
    {"ns":"seeded","workload":"fine","ownerKind":"StatefulSet","replicas":1,"cpuReq":100,
     "memReq":1000,"cpu":60,"cpuPeak":80,"mem":600,"memPeak":700},
    {"ns":"seeded","workload":"fresh","ownerKind":"Job","replicas":1,"cpuReq":100,
     "memReq":1000,"cpu":60,"cpuPeak":80,"mem":600,"memPeak":700,"hours":2},
    {"ns":"seeded","workload":"bare","ownerKind":"Pod","replicas":1,"cpu":60,"mem":600}
  ]})");
  Sim sim("rightsizing.yaml");
  App::Options o;
  // The two extra slashes must be trimmed from the address. The start-up line checked below shows
  // the URL without them, and the samples arriving later show that the joined path works.
  o.env = {{"BRACKENFOLD_SERVER", hist.url() + "//"},
           {"BRACKENFOLD_TOKEN", hist.token()},
           {"SAMPLE_INTERVAL", "1s"}};
  App app(sim.kubeconfig(), o);
  EXPECT_TRUE(app.process().out().find("history: using " + hist.url() +
                                       " (sampling every 1s, 6h0m0s window)\n") !=
              std::string::npos)
      << app.process().out();

  // Wait for the third live pass.
  bf::json::Value rows;
  // At most 100 tries with 200 ms between them, so about 20 seconds plus the time of the requests.
  // Only the first row's sample count is looked at. If the count never gets to 3, the loop just
  // ends and the checks below judge the last answer.
  for (int i = 0; i < 100; ++i) {
    auto r = hist.aggregate("ns=shop&windowMins=10");
    ASSERT_EQ(r.status, 200) << r.body;
    rows = parse(r.body)["rows"];
    if (!rows.asArray().empty() && rows.asArray().front()["samples"].asInt() >= 3) break;
    std::this_thread::sleep_for(200ms);
  }
  auto live = byWorkload(rows, "ns");
  // Exactly two workloads may show up in shop, so its finished and broken pods must not have
  // produced rows of their own.
  ASSERT_EQ(live.size(), 2u) << rows.dump();
  const auto& web = live["shop/web"];
  EXPECT_EQ(web["ownerKind"].asString(), "Deployment");
  EXPECT_EQ(web["replicas"].asInt(), 2);
  // The mean of 175.5 is cut to 175, not rounded up. The P95 fields are arrays, so the expected
  // dump has brackets.
  EXPECT_EQ(web["cpuP95"].dump(), "[175]");  // (100 + 251) / 2
  EXPECT_EQ(web["memP95"].dump(), "[167772160]");
  EXPECT_EQ(web["cpuReq"].asInt(), 750);
  EXPECT_EQ(web["memReq"].asInt(), 402653184);
  const auto& api = live["shop/api"];  // one Running at 300m, one Pending without metrics
  EXPECT_EQ(api["replicas"].asInt(), 2);
  // Usage is divided by both replicas although only one reports metrics: 300 / 2 = 150.
  EXPECT_EQ(api["cpuPeak"].asInt(), 150);

  // Without ns the service answers for all namespaces, which lets one request cover the remaining
  // owner kinds. A pod owned by a Job that belongs to a CronJob is expected under the CronJob, a
  // standalone Job under itself.
  auto all = parse(hist.aggregate("windowMins=10").body)["rows"];
  auto every = byWorkload(all, "ns");
  EXPECT_EQ(every["batch/nightly"]["ownerKind"].asString(), "CronJob");
  EXPECT_EQ(every["batch/adhoc"]["ownerKind"].asString(), "Job");
  EXPECT_EQ(every["lone/solo"]["ownerKind"].asString(), "Pod");
  EXPECT_EQ(every["lone/solo"]["cpuPeak"].asInt(), 2);
  // count() is used because operator[] on a map would insert the missing key.
  EXPECT_EQ(every.count("shop/done"), 0u);
  EXPECT_EQ(every.count("shop/broken-1"), 0u);

  // The report: live workloads still learning, the seeded ones judged.
  auto rep = app.get("/api/rightsizing");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto report = parse(rep.body);
  EXPECT_TRUE(report["ready"].asBool());
  // 360 minutes is the 6h0m0s window announced at start-up, as no RIGHTSIZE_MIN_WINDOW is set
  // here.
  EXPECT_EQ(report["windowMins"].asInt(), 360);
  auto judged = byWorkload(report["rows"], "namespace");
  // Only a few seconds of live samples exist, far from six hours, so no verdict on the requests is
  // given yet.
  EXPECT_EQ(judged["shop/web"]["verdict"].asString(), "LEARNING");
  // The seeded CPU use is 95 against a request of 100, while memory sits at half its request, so
  // only CPU is named.
  EXPECT_EQ(judged["seeded/hot"]["verdict"].asString(), "UPSIZE CPU");
  EXPECT_EQ(judged["seeded/idle"]["verdict"].asString(), "DOWNSIZE");
  // Both suggestions equal 1.2 times the seeded peaks: 200 * 1.2 = 240 for CPU and 209715200 * 1.2
  // = 251658240 for memory.
  EXPECT_EQ(judged["seeded/idle"]["suggestCpu"].asInt(), 240);
  EXPECT_EQ(judged["seeded/idle"]["suggestMem"].asInt(), 251658240);
  EXPECT_EQ(judged["seeded/fine"]["verdict"].asString(), "OK");
  // This workload has the same usage and requests as "fine" but only two hours of history, so the
  // short span alone changes its verdict.
  EXPECT_EQ(judged["seeded/fresh"]["verdict"].asString(), "LEARNING");
  // The profile gives this pod no cpuReq or memReq, so there is nothing to compare its usage with.
  EXPECT_EQ(judged["seeded/bare"]["verdict"].asString(), "NO REQ");
  // The span between first and last sample may fall a minute short of the full 360.
  EXPECT_GE(judged["seeded/idle"]["windowMins"].asInt(), 359);
  EXPECT_EQ(judged["seeded/idle"]["verdictCls"].asString(), "verdict-down");

  // The filter must leave out the live workloads, so just the five seeded rows remain, whatever
  // their verdict.
  auto only = parse(app.get("/api/rightsizing?ns=seeded").body)["rows"];
  EXPECT_EQ(only.asArray().size(), 5u);
}

TEST(Rightsizing, HistoryServiceRefusesWithoutTokenAndBadBodies) {
  HistoryService hist;
  auto noAuth = httpRequest("GET", hist.url() + "/api/usage/aggregate");
  EXPECT_EQ(noAuth.status, 401);
  auto wrong = httpRequest("GET", hist.url() + "/api/usage/aggregate", {},
                           {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(wrong.status, 401);
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + hist.token()}, {"Content-Type", "application/json"}};
  // Samples are counted from zero, so "sample 1" is the second one. The first is valid on purpose:
  // it would show up in the next query if the service stored samples before it had checked the
  // whole body.
  auto bad = httpRequest("POST", hist.url() + "/api/usage/ingest",
                         R"({"samples":[{"ns":"a","workload":"ok"},{"ns":"a","workload":"w","cpuPerPod":0.5}]})",
                         auth);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(bad.body)["error"].asString(),
            "bad body: sample 1: \"cpuPerPod\" must be a whole number");
  // Nothing of the refused body was stored.
  EXPECT_EQ(parse(hist.aggregate("ns=a").body)["rows"].dump(), "[]");
  // The three fields given here are enough, so the other sample fields may be left out.
  auto good = httpRequest("POST", hist.url() + "/api/usage/ingest",
                          R"({"samples":[{"ns":"a","workload":"ok","cpuPerPod":3}]})", auth);
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(parse(hist.aggregate("ns=a").body)["rows"].asArray().size(), 1u);
  // The token is right and the body is well formed. Only the JSON content type is missing, so 415
  // can come from nothing else.
  auto plain = httpRequest("POST", hist.url() + "/api/usage/ingest", R"({"samples":[]})",
                           {{"Authorization", "Bearer " + hist.token()}});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(hist.aggregate("windowMins=abc").status, 400);
  EXPECT_EQ(httpRequest("GET", hist.url() + "/api/usage/ingest", {}, auth).status, 405);
}

TEST(Rightsizing, HistoryServiceWillNotRunOpenUnlessAskedAndOnLoopback) {
  TempDir dir;
  Process::Options po;
  // A token inherited from the environment of the test run would let the first process start and
  // defeat the test.
  po.unsetEnv = {"BRACKENFOLD_TOKEN"};
  Process noToken(historyBinary(), {"-addr", "127.0.0.1:0", "-db", dir.file("a.db")}, po);
  // wait() yields no value when the time runs out, so a service that keeps running fails this
  // check as well.
  EXPECT_EQ(noToken.wait(20s), 1);
  EXPECT_NE(noToken.err().find("no token"), std::string::npos) << noToken.err();
  Process wide(historyBinary(), {"-addr", "0.0.0.0:0", "-db", dir.file("a.db"), "-open"}, po);
  EXPECT_EQ(wide.wait(20s), 1);
  EXPECT_NE(wide.err().find("loopback"), std::string::npos) << wide.err();
  // Every interface, whatever the spelling, is not loopback.
  Process any(historyBinary(), {"-addr", ":0", "-db", dir.file("a.db"), "-open"}, po);
  EXPECT_EQ(any.wait(20s), 1);
  EXPECT_NE(any.err().find("loopback"), std::string::npos) << any.err();
  // A name is judged by the address it resolves to.
  const int port = freePort();
  const std::string url = "http://localhost:" + std::to_string(port);
  Process open(historyBinary(),
               {"-addr", "localhost:" + std::to_string(port), "-db", dir.file("a.db"), "-open"}, po);
  // This has to be fatal, since the requests below need a listening service.
  ASSERT_TRUE(open.waitForLine("brackenfold-history listening on http://localhost:", 20s))
      << open.err();
  // Open, it still answers only to loopback names: a rebinding page gets nothing.
  auto rebound = httpRequest("GET", url + "/api/usage/aggregate", {},
                             {{"Host", "attacker.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound.status, 403) << rebound.body;
  // The host begins with "127." yet is a name and not a loopback address, so comparing only the
  // prefix would let it in.
  auto poison = httpRequest("POST", url + "/api/usage/ingest",
                            R"({"samples":[{"ns":"a","workload":"w"}]})",
                            {{"Host", "127.evil"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(poison.status, 403) << poison.body;
  auto local = httpRequest("GET", url + "/api/usage/aggregate?ns=a");
  EXPECT_EQ(local.status, 200) << local.body;
  // The refused post used namespace "a" too, so an empty list shows that it stored nothing.
  EXPECT_EQ(parse(local.body)["rows"].dump(), "[]");
}

// What the sampler sends: path under a prefix, headers, the body; a failing service does
// not stop later passes.
TEST(Rightsizing, SamplerPostsEachPassEvenWhenIngestFails) {
  HistoryStandIn standIn;
  // Each ingest is answered with 500 from the first pass on, so a second request proves that the
  // sampler carried on after a failure.
  standIn.answerIngest(500);
  Sim sim("rightsizing.yaml");
  App::Options o;
  o.env = {{"BRACKENFOLD_SERVER", standIn.url() + "/prefix/"},
           {"BRACKENFOLD_TOKEN", "s3cret"},
           {"SAMPLE_INTERVAL", "1s"},
           {"RIGHTSIZE_MIN_WINDOW", "90m"}};
  App app(sim.kubeconfig(), o);
  ASSERT_TRUE(standIn.waitForIngests(2, 20s));
  auto in = standIn.ingests();
  ASSERT_GE(in.size(), 2u);
  EXPECT_EQ(in[0].method, "POST");
  EXPECT_EQ(in[0].path, "/prefix/api/usage/ingest");
  EXPECT_EQ(in[0].authorization, "Bearer s3cret");
  EXPECT_EQ(in[0].contentType, "application/json");
  // The second pass is inspected because it follows a failed one and must still be complete. Its
  // five workloads are shop/web, shop/api, batch/nightly, batch/adhoc and lone/solo.
  auto body = parse(in[1].body);
  auto samples = byWorkload(body["samples"], "ns");
  ASSERT_EQ(samples.size(), 5u) << in[1].body;
  // Comparing the whole dump, with its keys in alphabetical order, also catches any field that was
  // added or lost.
  EXPECT_EQ(samples["shop/web"].dump(),
            "{\"cpuPerPod\":175,\"cpuReq\":750,\"memPerPod\":167772160,\"memReq\":402653184,"
            "\"ns\":\"shop\",\"ownerKind\":\"Deployment\",\"replicas\":2,\"workload\":\"web\"}");
  EXPECT_EQ(samples["batch/nightly"]["ownerKind"].asString(), "CronJob");
  // The 90m from the environment is printed in the long form of the same duration.
  EXPECT_NE(app.process().out().find("(sampling every 1s, 1h30m0s window)"), std::string::npos);
}

TEST(Rightsizing, ReportAnswersForEveryKindOfServiceFault) {
  HistoryStandIn standIn;
  Sim sim("rightsizing.yaml");
  App::Options o;
  o.env = {{"BRACKENFOLD_SERVER", standIn.url()},
           {"BRACKENFOLD_TOKEN", "s3cret"},
           {"RIGHTSIZE_MIN_WINDOW", "90m"}};
  App app(sim.kubeconfig(), o);

  struct Case {
    std::string name;
    int status;
    std::string body;
    int wantStatus;
    std::string want;  // the error text, or the rows as JSON
  };
  // A failing status wins even over a decodable body, as the 500 case shows. In the last case
  // 412.7 is cut to 412 and the empty memP95 becomes 0, while a fractional sample count is
  // refused. The samples span 00:00 to 01:21, which is 81 minutes or nine tenths of the 90-minute
  // window, and the row gets OK instead of LEARNING.
  const Case cases[] = {
      {"401", 401, "{}", 502, "history unavailable: server returned 401"},
      {"500", 500, "{\"rows\":[]}", 502, "history unavailable: server returned 500"},
      {"undecodable", 200, "<html>", 502,
       "history unavailable: invalid character '<' looking for beginning of value"},
      {"fraction in an integer", 200, "{\"rows\":[{\"ns\":\"a\",\"samples\":3.5}]}", 502,
       "history unavailable: cannot decode \"samples\": 3.5 is not a whole number"},
      {"no rows", 200, "{}", 200, "[]"},
      {"one row", 200,
       "{\"rows\":[{\"ns\":\"a\",\"workload\":\"w\",\"cpuP95\":[412.7],\"memP95\":[],"
       "\"cpuReq\":1000,\"samples\":3,\"first\":\"2026-01-01T00:00:00Z\","
       "\"last\":\"2026-01-01T01:21:00Z\"}]}",
       200,
       "[{\"namespace\":\"a\",\"workload\":\"w\",\"ownerKind\":\"\",\"replicas\":0,"
       "\"cpuRequest\":1000,\"cpuP95\":412,\"cpuPeak\":0,\"memRequest\":0,\"memP95\":0,"
       "\"memPeak\":0,\"samples\":3,\"windowMins\":81,\"verdict\":\"OK\","
       "\"verdictCls\":\"verdict-ok\",\"suggestCpu\":0,\"suggestMem\":0,\"verdictKind\":\"ok\"}]"},
  };
  for (const auto& c : cases) {
    // One dashboard serves all cases, so the new answer must be in place before the report is
    // requested.
    standIn.answerAggregate(c.status, c.body);
    auto r = app.get("/api/rightsizing?ns=a%20b&x=1");
    EXPECT_EQ(r.status, c.wantStatus) << c.name << ": " << r.body;
    auto v = parse(r.body);
    if (c.wantStatus == 200) {
      // The raw body is compared, which fixes the field order and the trailing newline as well as
      // the values.
      EXPECT_EQ(r.body, "{\"ready\":true,\"windowMins\":90,\"rows\":" + c.want + "}\n") << c.name;
    } else {
      EXPECT_EQ(v["error"].asString(), c.want) << c.name;
    }
  }
  auto seen = standIn.seen();
  const HistoryStandIn::Seen* agg = nullptr;
  // Other calls may have been recorded too, so the path picks out the aggregate ones and the last
  // of them is kept. The pointer leads into the local copy `seen`, which must stay alive for the
  // checks below.
  for (const auto& s : seen) {
    if (s.path == "/api/usage/aggregate") agg = &s;
  }
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->method, "GET");
  // The namespace is decoded and encoded again, so %20 arrives as a plus sign. The unknown x is
  // dropped, and the window comes from the server's setting.
  EXPECT_EQ(agg->rawQuery, "ns=a+b&windowMins=90");
  EXPECT_EQ(agg->authorization, "Bearer s3cret");
}

TEST(Rightsizing, UnreachableServiceIsABadGateway) {
  Sim sim("rightsizing.yaml");
  App::Options o;
  // Nothing listens on a port that was only just found free, so the connection is expected to be
  // refused.
  o.env = {{"BRACKENFOLD_SERVER", "http://127.0.0.1:" + std::to_string(freePort())},
           {"BRACKENFOLD_TOKEN", "t"}};
  App app(sim.kubeconfig(), o);
  auto r = app.get("/api/rightsizing");
  EXPECT_EQ(r.status, 502);
  // Finding the prefix at position 0 means that the text starts with it. The rest depends on the
  // connection error and is left open.
  EXPECT_EQ(parse(r.body)["error"].asString().rfind("history unavailable: ", 0), 0u) << r.body;
}

TEST(Rightsizing, WithoutTokenNothingIsSampledAndTheReportSaysWhy) {
  HistoryStandIn standIn;
  Sim sim("rightsizing.yaml");
  App::Options o;
  o.env = {{"BRACKENFOLD_SERVER", standIn.url()}, {"SAMPLE_INTERVAL", "1s"}};
  // Unsetting the variable matters, because a token inherited from the test run would turn
  // sampling on.
  o.unsetEnv = {"BRACKENFOLD_TOKEN"};
  App app(sim.kubeconfig(), o);
  EXPECT_NE(app.process().out().find("history: no account session - rightsizing history "
                                     "disabled (sign in to enable)\n"),
            std::string::npos);
  auto r = app.get("/api/rightsizing");
  // A missing token is a normal state for the page, so the answer is 200 with ready false and a
  // reason, not an error status.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ready\":false,\"reason\":\"Usage history unavailable - sign in to your "
            "Brackenfold account to enable rightsizing.\",\"windowMins\":360,\"rows\":[]}\n");
  // Two and a half seconds cover two intervals of 1s, enough for a running sampler to give itself
  // away.
  EXPECT_FALSE(standIn.waitForIngests(1, 2500ms));
  // This also covers the report request above, which must be answered without asking the service.
  EXPECT_TRUE(standIn.seen().empty());
}
