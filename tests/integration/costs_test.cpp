// AWS cost reports end to end: the real binary runs a recording stand-in for `aws`
// (exact arguments, environment, failures, concurrency, cancellation), and the real
// `aws` tool against moto_server with Cost Explorer results injected per query.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "stand-ins/recorder.h"
#include "support/harness.h"

using namespace bft;

namespace {

using namespace std::chrono;

// Checks the two cost reports, daily and per service, from the HTTP request down to the aws
// command line and back. One fixture puts a recorder in place of aws and steers it through small
// files in its directory, which shows the arguments, environment, failures, overlap and
// cancellation. The other runs the real aws against moto_server with injected results and is
// skipped where either tool is missing. The date helpers recompute the expected periods in UTC,
// independently of the server, and a further test covers a PATH without aws.
std::string utcDay(sys_days d) {
  year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// system_clock counts from the UTC epoch, so flooring to days gives the UTC date whatever TZ the
// machine uses.
sys_days utcToday() { return floor<days>(system_clock::now()); }

// The daily report's period for a given UTC today.
std::string dailyPeriod(sys_days today) {
  year_month_day t{today};
  // Subtracting a month from a year_month carries over the year, so January 2026 gives December
  // 2025. For today = 2026-03-15 the result is Start=2026-02-01,End=2026-03-15.
  year_month prev = year_month{t.year(), t.month()} - months{1};
  return "Start=" + utcDay(sys_days{prev / 1}) + ",End=" + utcDay(today);
}

// Runs from the first of the month to today. On the first itself both ends would be equal and the
// period empty, so the end moves one day on: 2026-03-01 gives Start=2026-03-01,End=2026-03-02.
std::string monthPeriod(sys_days today) {
  year_month_day t{today};
  sys_days start{year_month{t.year(), t.month()} / 1};
  sys_days end = today > start ? today : start + days{1};
  return "Start=" + utcDay(start) + ",End=" + utcDay(end);
}

// Entries of `name` in an environment list, in order.
std::vector<std::string> entries(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    // Including the "=" keeps a longer name with the same beginning from matching. Repeated
    // entries are all kept, so a variable passed twice is visible to the caller.
    if (e.rfind(name + "=", 0) == 0) out.push_back(e);
  }
  return out;
}

// A time zone whose calendar date differs from UTC's right now, so a report that used
// local dates would show.
std::string zoneOffUtcDate() {
  auto now = system_clock::now();
  auto h = duration_cast<hours>(now - floor<days>(now)).count();
  // The sign in Etc names is reversed: Etc/GMT+12 is twelve hours behind UTC and Etc/GMT-14
  // fourteen ahead. At 05:00 UTC the first still has yesterday, at 17:00; at 12:00 UTC the second
  // already has tomorrow, at 02:00.
  return h < 12 ? "Etc/GMT+12" : "Etc/GMT-14";
}

std::string simClusterName(const YAML::Node& cfg) {
  return cfg["clusters"][0]["name"].as<std::string>();
}

// The sim's kubeconfig plus a context whose user authenticates through an exec plugin
// found on PATH by its bare name, configured with an AWS profile and region as a
// cloud provider's generated entry would be.
std::string kubeconfigWithAwsContext(const Sim& sim, const std::string& profile,
                                     const std::string& current) {
  YAML::Node cfg = YAML::LoadFile(sim.kubeconfig());
  YAML::Node user;
  user["name"] = "aws-user";
  YAML::Node exec;
  exec["apiVersion"] = "client.authentication.k8s.io/v1beta1";
  exec["command"] = "sim-credential";
  for (const char* a : {"--region", "eu-west-1", "eks", "get-token", "--cluster-name", "prod"}) {
    exec["args"].push_back(a);
  }
  YAML::Node env;
  env["name"] = "AWS_PROFILE";
  env["value"] = profile;
  exec["env"].push_back(env);
  user["user"]["exec"] = exec;
  cfg["users"].push_back(user);
  YAML::Node ctx;
  ctx["name"] = "aws-prod";
  // The new context points at the simulator's own cluster entry, so after a switch only the way of
  // logging in changes and the same cluster must still answer.
  ctx["context"]["cluster"] = simClusterName(cfg);
  ctx["context"]["user"] = "aws-user";
  cfg["contexts"].push_back(ctx);
  cfg["current-context"] = current;
  YAML::Emitter out;
  out << cfg;
  return out.c_str();
}

class CostsToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim("basic.yaml");
    rec_ = new Recorder("aws");
    // The plugin prints the simulator's real token, so logging in through it works just like the
    // token context. It lies in the recorder's directory, which becomes the server's PATH, and so
    // is found by its bare name.
    rec_->dir().write("sim-credential",
                      "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                      "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" +
                          sim_->token() + "\"}}'\n",
                      0755);
    files_ = new TempDir();
    config_ = files_->write("config", kubeconfigWithAwsContext(*sim_, "prod", "sim"), 0600);
    // KUBECONFIG names another file with another profile: the -kubeconfig file rules.
    std::string decoy = files_->write("decoy", kubeconfigWithAwsContext(*sim_, "decoy", "aws-prod"));
    app_ = new App(config_, App::Options{{},
                                         {{"PATH", rec_->path()},
                                          {"KUBECONFIG", decoy},
                                          {"TZ", zoneOffUtcDate()},
                                          {"AWS_PROFILE", "operator"},
                                          {"AWS_REGION", "us-east-2"},
                                          {"AWS_DEFAULT_REGION", "us-east-2"},
                                          {"AWS_SECRET_ACCESS_KEY", "operator-secret-0123456789"},
                                          {"AWS_EC2_METADATA_DISABLED", "true"}},
                                         {},
                                         {}});
  }
  static void TearDownTestSuite() {
    delete app_;
    delete files_;
    delete rec_;
    delete sim_;
  }
  // These files steer the recorder, and the recorder is shared by the suite, so one left behind
  // would change the next test. remove() on a file that is not there merely returns an error,
  // which is ignored.
  void TearDown() override {
    for (const char* f : {"barrier", "hang", "stderr", "exit", "output"}) {
      std::remove(rec_->dir().file(f).c_str());
    }
  }
  // A helper that returns a value cannot use ASSERT, so an empty list is recorded as a failure and
  // an empty Start is returned, which avoids calling back() on nothing.
  Recorder::Start lastStart() {
    auto starts = rec_->starts();
    EXPECT_FALSE(starts.empty());
    return starts.empty() ? Recorder::Start{} : starts.back();
  }

  static inline Sim* sim_ = nullptr;
  static inline Recorder* rec_ = nullptr;
  static inline TempDir* files_ = nullptr;
  static inline std::string config_;
  static inline App* app_ = nullptr;
};

TEST_F(CostsToolTest, ExactArgumentsInUtcDates) {
  // The UTC date can change while the request runs. Taking it before and after and accepting
  // either period keeps the test from failing around midnight.
  sys_days before = utcToday();
  auto r = app_->get("/api/costs");
  sys_days after = utcToday();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[]\n");
  auto args = lastStart().args;
  ASSERT_EQ(args.size(), 10u);
  EXPECT_TRUE(args[3] == dailyPeriod(before) || args[3] == dailyPeriod(after)) << args[3];
  args[3] = "PERIOD";
  EXPECT_EQ(args, (std::vector<std::string>{"ce", "get-cost-and-usage", "--time-period", "PERIOD",
                                            "--granularity", "DAILY", "--metrics",
                                            "UnblendedCost", "--output", "json"}));

  // A valid month runs to the first of the next one, and December rolls into the new year. A
  // missing or malformed month falls back to the current one: the encoded ",End=2030-01-01" and
  // "--profile x" must not appear in the arguments, either inside the period or as an option.
  struct Case {
    std::string query, period;
  } cases[] = {
      {"?month=2025-06", "Start=2025-06-01,End=2025-07-01"},
      {"?month=2024-12", "Start=2024-12-01,End=2025-01-01"},
      {"", monthPeriod(before)},
      {"?month=2025-13", monthPeriod(before)},
      {"?month=2025-06%2CEnd%3D2030-01-01", monthPeriod(before)},
      {"?month=--profile%20x", monthPeriod(before)},
  };
  for (const auto& c : cases) {
    r = app_->get("/api/costs/services" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "[]\n");
    EXPECT_EQ(lastStart().args,
              (std::vector<std::string>{"ce", "get-cost-and-usage", "--time-period", c.period,
                                        "--granularity", "MONTHLY", "--metrics", "UnblendedCost",
                                        "--group-by", "Type=DIMENSION,Key=SERVICE", "--output",
                                        "json"}))
        << c.query;
  }
  // Any method is accepted; the tool's chatter never reaches the server's own output.
  EXPECT_EQ(app_->post("/api/costs", "{}").status, 200);
  EXPECT_EQ(app_->process().out().find("aws-recorder"), std::string::npos);
  EXPECT_EQ(app_->process().err().find("aws-recorder"), std::string::npos);
}

TEST_F(CostsToolTest, ProfileAndRegionFollowTheCurrentContext) {
  // The token context has no plugin: the server's own settings pass through, once each.
  ASSERT_EQ(app_->get("/api/costs").status, 200);
  auto env = lastStart().env;
  EXPECT_EQ(entries(env, "AWS_PROFILE"), std::vector<std::string>{"AWS_PROFILE=operator"});
  EXPECT_EQ(entries(env, "AWS_REGION"), std::vector<std::string>{"AWS_REGION=us-east-2"});

  auto sw = app_->post("/api/contexts/switch", R"({"context":"aws-prod"})");
  ASSERT_EQ(sw.status, 200) << sw.body;
  // The cluster is still reachable through the plugin found on PATH by its bare name.
  auto ns = app_->get("/api/namespaces");
  EXPECT_EQ(ns.status, 200) << ns.body;

  ASSERT_EQ(app_->get("/api/costs/services?month=2025-06").status, 200);
  // The profile comes from the plugin's env entry and the region from its --region argument. Each
  // replaces the operator's value, and exactly one entry may remain, so appending a second one
  // would fail.
  env = lastStart().env;
  EXPECT_EQ(entries(env, "AWS_PROFILE"), std::vector<std::string>{"AWS_PROFILE=prod"});
  EXPECT_EQ(entries(env, "AWS_REGION"), std::vector<std::string>{"AWS_REGION=eu-west-1"});
  EXPECT_EQ(entries(env, "AWS_DEFAULT_REGION"),
            std::vector<std::string>{"AWS_DEFAULT_REGION=eu-west-1"});
  EXPECT_EQ(entries(env, "AWS_SECRET_ACCESS_KEY").size(), 1u);

  // The file is read again for every report: an edit shows at once.
  files_->write("config", kubeconfigWithAwsContext(*sim_, "prod-2", "aws-prod"), 0600);
  ASSERT_EQ(app_->get("/api/costs").status, 200);
  EXPECT_EQ(entries(lastStart().env, "AWS_PROFILE"),
            std::vector<std::string>{"AWS_PROFILE=prod-2"});

  // Switching back shows that the operator's settings return and nothing of the profile sticks. It
  // also leaves the shared server on sim for the other tests.
  sw = app_->post("/api/contexts/switch", R"({"context":"sim"})");
  ASSERT_EQ(sw.status, 200) << sw.body;
  ASSERT_EQ(app_->get("/api/costs").status, 200);
  EXPECT_EQ(entries(lastStart().env, "AWS_PROFILE"),
            std::vector<std::string>{"AWS_PROFILE=operator"});
}

TEST_F(CostsToolTest, FailuresAndOutputOfTheWrongShape) {
  struct Case {
    // An empty exitCode means the run succeeds and only its output is wrong. An empty want stands
    // for any message that begins with "parse error: ", where the detail is left open.
    std::string output, stderrText, exitCode;
    std::string want;
  } cases[] = {
      {"{}", "", "", "parse error: output has no ResultsByTime"},
      {"Unable to parse output\n", "", "", ""},
      {"", "\nAn error occurred (AccessDeniedException) when calling the GetCostAndUsage "
           "operation: not authorized\n",
       "254",
       "An error occurred (AccessDeniedException) when calling the GetCostAndUsage operation: "
       "not authorized"},
      {"", "Unable to locate credentials. You can configure credentials by running \"aws "
           "configure\".\n",
       "253",
       "no AWS credentials for the active cluster's profile - run `aws sso login` (or `aws "
       "configure`) for it, then retry"},
      {"", "credential helper failed for key operator-secret-0123456789\n", "1",
       "credential helper failed for key [redacted]"},
      {"", "", "3", "exit status 3"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's stderr and exit files; without this a later case with no exit
    // code would inherit the earlier failure.
    TearDown();
    rec_->dir().write("output", c.output);
    if (!c.exitCode.empty()) {
      rec_->dir().write("stderr", c.stderrText);
      rec_->dir().write("exit", c.exitCode);
    }
    for (const char* path : {"/api/costs", "/api/costs/services"}) {
      auto r = app_->get(path);
      EXPECT_EQ(r.status, 500) << path << " " << r.body;
      if (c.want.empty()) {
        EXPECT_EQ(r.body.rfind(R"({"error":"parse error: )", 0), 0u) << r.body;
      } else {
        std::string escaped;
        // Only double quotes are escaped for the JSON comparison, so an expected text with a
        // backslash or a line break would need more here.
        for (char ch : c.want) {
          if (ch == '"') escaped += '\\';
          escaped += ch;
        }
        EXPECT_EQ(r.body, R"({"error":")" + escaped + "\"}\n") << path;
      }
    }
  }
}

TEST_F(CostsToolTest, TwoReportsRunAtOnce) {
  // Each run waits until both have started; run one after the other, the first would
  // give up and fail.
  rec_->dir().write("barrier", std::to_string(rec_->starts().size() + 2));
  // launch::async gives each request its own thread. With the default policy both could be
  // deferred until get(), run one after the other and never meet at the barrier.
  auto daily = std::async(std::launch::async, [] { return app_->get("/api/costs"); });
  auto byService =
      std::async(std::launch::async, [] { return app_->get("/api/costs/services"); });
  auto d = daily.get();
  auto s = byService.get();
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(s.status, 200) << s.body;
}

TEST_F(CostsToolTest, BrowserGoingAwayKillsTheTool) {
  rec_->dir().write("hang", "");
  size_t before = rec_->starts().size();
  // A raw connection, so the hang-up comes only once the tool is surely running.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(app_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /api/costs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Waits up to 200 * 50 ms = 10 s for the recorder to report one more start. Closing the socket
  // earlier might end the request before there is a process to kill.
  for (int i = 0; i < 200 && rec_->starts().size() == before; ++i) std::this_thread::sleep_for(50ms);
  auto starts = rec_->starts();
  ASSERT_EQ(starts.size(), before + 1);
  ::close(fd);
  int pid = starts.back().pid;
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "aws stand-in " << pid << " still runs";
}

TEST(CostsNoTool, MissingToolIsNamed) {
  Sim sim("basic.yaml");
  TempDir empty;
  App app(sim.kubeconfig(), App::Options{{}, {{"PATH", empty.path() + ":/usr/bin:/bin"}}, {}, {}});
  for (const char* path : {"/api/costs", "/api/costs/services?month=2025-06"}) {
    auto r = app.get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"aws CLI not found on PATH\"}\n") << path;
  }
}

// moto_server and the real aws tool, when this machine has them.
std::string onPath(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  size_t start = 0;
  // The last entry has no colon after it, so colon is set to the end of the string and start moves
  // one past it, which ends the loop. For "/a:/b" start takes the values 0, 3 and 6.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string cand = path.substr(start, colon - start) + "/" + name;
    if (!cand.empty() && cand[0] == '/' && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = colon + 1;
  }
  return {};
}

class CostsMotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving here keeps moto_ null, which SetUp reads as the sign to skip. The teardown then
    // deletes null pointers, which does nothing.
    if (onPath("moto_server").empty() || onPath("aws").empty()) return;
    motoPort_ = freePort();
    moto_ = new Process(onPath("moto_server"), {"-H", "127.0.0.1", "-p", std::to_string(motoPort_)});
    motoUrl_ = "http://127.0.0.1:" + std::to_string(motoPort_);
    // Tries up to 300 times with 100 ms between tries, as moto needs a while to start listening.
    // If it never answers, the loop simply ends and the reset in SetUp fails the test.
    for (int i = 0; i < 300; ++i) {
      if (httpRequest("GET", motoUrl_ + "/moto-api/", {}, {}, 1s).status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    sim_ = new Sim("basic.yaml");
    home_ = new TempDir();
    app_ = new App(sim_->kubeconfig(), App::Options{{}, awsEnv(true), {}, {}});
  }
  static void TearDownTestSuite() {
    delete app_;
    delete home_;
    delete sim_;
    delete moto_;
    app_ = nullptr;
    moto_ = nullptr;
  }
  void SetUp() override {
    if (!moto_) GTEST_SKIP() << "moto_server or aws is not installed";
    auto r = httpRequest("POST", motoUrl_ + "/moto-api/reset");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The tool pointed at moto, kept off the network and away from the machine's own AWS
  // settings; with or without (fake) keys.
  static std::vector<std::pair<std::string, std::string>> awsEnv(bool withKeys) {
    // Both file variables name paths in the suite's own directory that nothing here writes, so the
    // tool finds no profile or key there and does not fall back to the user's files.
    std::vector<std::pair<std::string, std::string>> env = {
        {"AWS_ENDPOINT_URL", motoUrl_},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_DEFAULT_REGION", "us-east-1"},
        {"AWS_CONFIG_FILE", home_->file("aws-config")},
        {"AWS_SHARED_CREDENTIALS_FILE", home_->file("aws-credentials")},
        {"HOME", home_->path()},
    };
    if (withKeys) {
      env.emplace_back("AWS_ACCESS_KEY_ID", "AKIDEXAMPLEKEY");
      env.emplace_back("AWS_SECRET_ACCESS_KEY", "example-secret-key-value");
    }
    return env;
  }
  // results is one or more JSON objects joined by commas, since it is pasted into an array. The
  // ASSERT only leaves this function; the calling test goes on.
  static void inject(const std::string& results) {
    auto r = httpRequest("POST", motoUrl_ + "/moto-api/static/ce/cost-and-usage-results",
                         R"({"results":[)" + results + "]}",
                         {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  static inline int motoPort_ = 0;
  static inline std::string motoUrl_;
  static inline Process* moto_ = nullptr;
  static inline Sim* sim_ = nullptr;
  static inline TempDir* home_ = nullptr;
  static inline App* app_ = nullptr;
};

TEST_F(CostsMotoTest, ReportsFromCostExplorer) {
  // Moto hands out one injected result per distinct query, in order: ask one at a time.
  inject(R"({"ResultsByTime":[
      {"TimePeriod":{"Start":"2026-02-27","End":"2026-02-28"},
       "Total":{"UnblendedCost":{"Amount":"41.2093815","Unit":"USD"}},"Groups":[],"Estimated":false},
      {"TimePeriod":{"Start":"2026-02-28","End":"2026-03-01"},
       "Total":{"UnblendedCost":{"Amount":"0","Unit":"USD"}},"Groups":[],"Estimated":false},
      {"TimePeriod":{"Start":"2026-03-01","End":"2026-03-02"},
       "Total":{"UnblendedCost":{"Amount":"1,234.50","Unit":"USD"}},"Groups":[],"Estimated":true}
    ],"DimensionValueAttributes":[]},
    {"ResultsByTime":[{"TimePeriod":{"Start":"2026-02-01","End":"2026-03-01"},"Total":{},
      "Groups":[
        {"Keys":["Amazon Simple Storage Service"],"Metrics":{"UnblendedCost":{"Amount":"0.004","Unit":"USD"}}},
        {"Keys":["AWS Key Management Service"],"Metrics":{"UnblendedCost":{"Amount":"0.006","Unit":"USD"}}},
        {"Keys":["Amazon Elastic Compute Cloud - Compute"],"Metrics":{"UnblendedCost":{"Amount":"812.5","Unit":"USD"}}},
        {"Keys":[],"Metrics":{"UnblendedCost":{"Amount":"2.25","Unit":"USD"}}},
        {"Keys":["Tax"],"Metrics":{"UnblendedCost":{"Amount":"-5","Unit":"USD"}}}
      ],"Estimated":false}],"DimensionValueAttributes":[]})");
  // The daily query comes first and takes the first injected result, so swapping the two requests
  // would hand each report the other's data. Amounts arrive as strings; "1,234.50" is not a plain
  // number and is expected as 0, not as 1 or 1234.5.
  auto daily = app_->get("/api/costs");
  ASSERT_EQ(daily.status, 200) << daily.body;
  EXPECT_EQ(daily.body,
            R"([{"date":"2026-02-27","usd":41.2093815},{"date":"2026-02-28","usd":0},)"
            R"({"date":"2026-03-01","usd":0}])"
            "\n");
  // The injected period is February 2026 although June 2025 is asked for: moto does not match
  // results to the query's dates, and the month only makes the query distinct.
  auto services = app_->get("/api/costs/services?month=2025-06");
  ASSERT_EQ(services.status, 200) << services.body;
  // Services are ordered by amount, largest first, unlike the injected order. 0.004 and the
  // negative Tax entry are left out while 0.006 stays unrounded, and the group with no key is
  // listed as "unknown".
  EXPECT_EQ(services.body,
            R"([{"service":"Amazon Elastic Compute Cloud - Compute","usd":812.5},)"
            R"({"service":"unknown","usd":2.25},)"
            R"({"service":"AWS Key Management Service","usd":0.006}])"
            "\n");
  // Nothing is cached, and the same query gets moto's same answer.
  EXPECT_EQ(app_->get("/api/costs").body, daily.body);
  // A month with no spend is an empty list, not an error.
  auto quiet = app_->get("/api/costs/services?month=2025-05");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, "[]\n");
}

TEST_F(CostsMotoTest, NoCredentialsGivesTheLoginAdvice) {
  // The four variables are removed from the inherited environment, and awsEnv(false) adds no keys,
  // so the real tool finds no credentials. Its own error must lead to the same advice as the text
  // the recorder plays back in the other fixture.
  App app(sim_->kubeconfig(), App::Options{{}, awsEnv(false), {"AWS_PROFILE", "AWS_ACCESS_KEY_ID",
                                                               "AWS_SECRET_ACCESS_KEY",
                                                               "AWS_SESSION_TOKEN"},
                                           {}});
  for (const char* path : {"/api/costs", "/api/costs/services"}) {
    auto r = app.get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              "{\"error\":\"no AWS credentials for the active cluster's profile - run `aws sso "
              "login` (or `aws configure`) for it, then retry\"}\n")
        << path;
  }
}

}  // namespace
