/*
 * Covers cost figures from the date range asked for to the JSON sent out: windows become AWS CLI
 * arguments, and the tool's output is parsed into daily points or service sums and then encoded.
 * The parsing tests feed literal text and need neither the tool nor a network. The fixture tests
 * work with real files, a kubeconfig that yields the AWS environment and small shell scripts run
 * in place of the aws command. The current time is always passed in, so results don't depend on
 * the day the tests run.
 */
#include "costs/costs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace bf::costs {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Builds a UTC instant, as sys_days carries no local time zone. Noon is the default; cases that
// give a time use midnight or 23:59, where a slip of one day would show.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh = 12, int mm = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm};
}

std::string show(const CostWindow& w) { return formatDay(w.start) + ".." + formatDay(w.end); }

// The start goes back to the first of the previous month, across the year if needed: 1 January
// 2026 at 00:00 gives 2025-12-01. The end is the current UTC day whatever the hour, so 31 January
// at 23:59 still ends on 2026-01-31.
TEST(CostWindows, DailyWindowStartsOnTheFirstOfLastMonth) {
  struct Case {
    system_clock::time_point now;
    std::string want;
  } cases[] = {
      {at(2026, 3, 15), "2026-02-01..2026-03-15"},
      {at(2026, 1, 1, 0, 0), "2025-12-01..2026-01-01"},
      {at(2026, 1, 31, 23, 59), "2025-12-01..2026-01-31"},
      {at(2024, 3, 1), "2024-02-01..2024-03-01"},
      {at(2026, 12, 31, 23, 59), "2026-11-01..2026-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(dailyCostWindow(c.now)), c.want);
}

// The end is the earlier of today and the first of the next month, but at least one day after the
// start. For 2026-03 on 15 March that is 03-15; on 1 March it would equal the start, so it becomes
// 03-02. A future month yields just its first day by the same rule.
TEST(CostWindows, MonthWindowIsCutAtTodayAndNeverEmpty) {
  struct Case {
    std::string month;
    system_clock::time_point now;
    std::string want;
  } cases[] = {
      {"2026-02", at(2026, 3, 15), "2026-02-01..2026-03-01"},
      {"2026-03", at(2026, 3, 15), "2026-03-01..2026-03-15"},
      {"2026-03", at(2026, 3, 1, 0, 0), "2026-03-01..2026-03-02"},
      {"2027-01", at(2026, 3, 15), "2027-01-01..2027-01-02"},
      {"2025-12", at(2026, 1, 1, 0, 0), "2025-12-01..2026-01-01"},
      {"2025-12", at(2026, 1, 20), "2025-12-01..2026-01-01"},
      {"2026-01", at(2026, 1, 31, 23, 59), "2026-01-01..2026-01-31"},
      {"2024-02", at(2026, 3, 15), "2024-02-01..2024-03-01"},
      {"9999-12", at(2026, 3, 15), "9999-12-01..9999-12-02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(costMonthWindow(c.month, c.now)), c.want) << c.month;
  }
}

// A month is exactly four ASCII digits, a hyphen and 01 to 12. Text with a good prefix, such as
// "2026-02,End=2030-01-01", is dropped whole rather than cut down to 2026-02.
TEST(CostWindows, TextThatIsNotAMonthMeansTheCurrentMonth) {
  for (const char* bad :
       {"", "2026-13", "2026-00", "26-02", "2026-2", "2026-02-01", " 2026-02", "2026/02",
        "２026-02", "2026-02,End=2030-01-01", "--profile", "abcd-ef", "+202-02"}) {
    EXPECT_EQ(show(costMonthWindow(bad, at(2026, 3, 15))), "2026-03-01..2026-03-15") << bad;
  }
}

// Whole argument lists are compared because each option must be followed directly by its value as
// a separate element. Both reports take the same window; the service report differs in its MONTHLY
// granularity and the grouping by SERVICE.
TEST(CostArgs, ExactToolArguments) {
  CostWindow w{sys_days{2026y / 2 / 1}, sys_days{2026y / 3 / 15}};
  EXPECT_EQ(dailyCostArgs(w),
            (std::vector<std::string>{"ce", "get-cost-and-usage", "--time-period",
                                      "Start=2026-02-01,End=2026-03-15", "--granularity", "DAILY",
                                      "--metrics", "UnblendedCost", "--output", "json"}));
  EXPECT_EQ(serviceCostArgs(w),
            (std::vector<std::string>{"ce", "get-cost-and-usage", "--time-period",
                                      "Start=2026-02-01,End=2026-03-15", "--granularity",
                                      "MONTHLY", "--metrics", "UnblendedCost", "--group-by",
                                      "Type=DIMENSION,Key=SERVICE", "--output", "json"}));
  // Years are padded to four digits, so the date keeps its fixed width.
  EXPECT_EQ(formatDay(sys_days{year{987} / 1 / 9}), "0987-01-09");
}

// The entire text has to be one decimal number; a sign, a point at either end and an exponent are
// fine. Anything else gives 0, not an error or a partial value: "12abc" is not 12, and 1e400, too
// large for a double, is 0 rather than infinity.
TEST(CostParse, AmountsAreWholeDecimalNumbersOrZero) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"12.3400000000", 12.34}, {"0", 0},        {"-3.5", -3.5},    {"+2", 2},
      {".5", 0.5},              {"5.", 5},        {"1e3", 1000},     {"2.5E-1", 0.25},
      {"1,234.50", 0},          {"12abc", 0},     {"", 0},           {" 1", 0},
      {"1 ", 0},                {"NaN", 0},       {"inf", 0},        {"0x10", 0},
      {"1e400", 0},             {"1e", 0},        {".", 0},          {"-", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseAmount(c.text), c.want) << c.text;
}

// Rows are not sorted by date, so 03-02 stays ahead of 03-01. A day whose amount doesn't parse, or
// whose Total has no UnblendedCost, is kept with usd 0 instead of being left out.
TEST(CostParse, DailyReportKeepsTheToolsOrder) {
  auto points = parseDailyCosts(R"({"GroupDefinitions":[],"ResultsByTime":[
    {"TimePeriod":{"Start":"2026-03-02","End":"2026-03-03"},
     "Total":{"UnblendedCost":{"Amount":"4.25","Unit":"USD"}},"Groups":[],"Estimated":true},
    {"TimePeriod":{"Start":"2026-03-01","End":"2026-03-02"},
     "Total":{"UnblendedCost":{"Amount":"1,234.50","Unit":"USD"}}},
    {"TimePeriod":{"Start":"2026-03-03","End":"2026-03-04"},"Total":{}}
  ]})");
  ASSERT_TRUE(points.ok()) << points.error().text;
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ(encodeCostPoints(*points),
            R"([{"date":"2026-03-02","usd":4.25},{"date":"2026-03-01","usd":0},)"
            R"({"date":"2026-03-03","usd":0}])");

  // An empty result list is a valid report, unlike a missing or null ResultsByTime, which is an
  // error.
  auto empty = parseDailyCosts(R"({"ResultsByTime":[],"DimensionValueAttributes":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(encodeCostPoints(*empty), "[]");
}

// Messages carry the path to the wrong value with its array index, so they point into the tool's
// output. Type and content are treated differently: an Amount given as a JSON number is an error,
// while an Amount string that doesn't parse only counts as 0.
TEST(CostParse, OutputOfTheWrongShapeIsAnError) {
  struct Case {
    const char* out;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"Unable to parse", ""},
      {"[]", "output: expected an object, found array"},
      {"{}", "output has no ResultsByTime"},
      {R"({"ResultsByTime":null})", "output has no ResultsByTime"},
      {R"({"ResultsByTime":{}})", "output.ResultsByTime: expected an array, found object"},
      {R"({"ResultsByTime":[7]})", "ResultsByTime[0]: expected an object, found number"},
      {R"({"ResultsByTime":[{"Total":{}}]})", "ResultsByTime[0].TimePeriod.Start is missing"},
      {R"({"ResultsByTime":[{"TimePeriod":{"Start":"2026-03-01"},
           "Total":{"UnblendedCost":{"Amount":4.2}}}]})",
       "ResultsByTime[0].Total.UnblendedCost.Amount: expected a string, found number"},
      {R"({"ResultsByTime":[{"TimePeriod":"2026-03-01"}]})",
       "ResultsByTime[0].TimePeriod: expected an object, found string"},
  };
  for (const auto& c : cases) {
    auto r = parseDailyCosts(c.out);
    ASSERT_FALSE(r.ok()) << c.out;
    // An empty expected text asks only for some message, leaving its wording open.
    if (*c.error) {
      EXPECT_EQ(r.error().text, c.error) << c.out;
    } else {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
  // The service parser makes the same outer check and also insists that Groups is an array and
  // that a key is a string.
  EXPECT_FALSE(parseServiceCosts("{}").ok());
  EXPECT_FALSE(parseServiceCosts(R"({"ResultsByTime":[{"Groups":{}}]})").ok());
  EXPECT_FALSE(parseServiceCosts(R"({"ResultsByTime":[{"Groups":[{"Keys":[3]}]}]})").ok());
}

// Amounts are added per service across periods, so compute is 10.5 + 4.5 = 15. A missing key list,
// an empty list and an empty key all fall under "unknown": 1.25 + 0.75 + 1 = 3. Sums of 0.004, of
// 0 (the unparsable "1,5") and of -2 are dropped, while 0.006 stays.
TEST(CostParse, ServiceReportSumsFiltersAndSorts) {
  auto services = parseServiceCosts(R"({"ResultsByTime":[
    {"TimePeriod":{"Start":"2026-02-01","End":"2026-03-01"},"Total":{},"Groups":[
      {"Keys":["Amazon Elastic Compute Cloud - Compute"],
       "Metrics":{"UnblendedCost":{"Amount":"10.5","Unit":"USD"}}},
      {"Keys":["Amazon Simple Storage Service"],"Metrics":{"UnblendedCost":{"Amount":"0.004"}}},
      {"Keys":["AWS Key Management Service"],"Metrics":{"UnblendedCost":{"Amount":"0.006"}}},
      {"Keys":["Tax"],"Metrics":{"UnblendedCost":{"Amount":"-2.00"}}},
      {"Keys":[],"Metrics":{"UnblendedCost":{"Amount":"1.25"}}},
      {"Metrics":{"UnblendedCost":{"Amount":"0.75"}}},
      {"Keys":[""],"Metrics":{"UnblendedCost":{"Amount":"1"}}},
      {"Keys":["Amazon Route 53"],"Metrics":{"UnblendedCost":{"Amount":"3"}}},
      {"Keys":["AWS Lambda"],"Metrics":{"UnblendedCost":{"Amount":"1,5"}}}
    ]},
    {"TimePeriod":{"Start":"2026-03-01","End":"2026-03-15"},"Groups":[
      {"Keys":["Amazon Elastic Compute Cloud - Compute"],
       "Metrics":{"UnblendedCost":{"Amount":"4.5"}}},
      {"Keys":["AWS Cost Explorer"],"Metrics":{"UnblendedCost":{"Amount":"3"}}}
    ]},
    {"TimePeriod":{"Start":"2026-03-15","End":"2026-03-16"}}
  ]})");
  ASSERT_TRUE(services.ok()) << services.error().text;
  // Largest sum first, with ties by name in byte order. The three services at 3 come out as AWS,
  // Amazon, unknown because "W" sorts before "m" and capitals before small letters.
  EXPECT_EQ(encodeServiceCosts(*services),
            R"([{"service":"Amazon Elastic Compute Cloud - Compute","usd":15},)"
            R"({"service":"AWS Cost Explorer","usd":3},{"service":"Amazon Route 53","usd":3},)"
            R"({"service":"unknown","usd":3},)"
            R"({"service":"AWS Key Management Service","usd":0.006}])");

  auto none = parseServiceCosts(R"({"ResultsByTime":[{"Groups":[]}]})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(encodeServiceCosts(*none), "[]");
}

// Here err is what the tool printed and run is how the process ended. Known credential failures
// are replaced by one hint, blank output falls back to run, and other output is trimmed at its
// ends with inner line breaks kept.
TEST(AwsErrors, FriendlyTexts) {
  const std::string creds =
      "no AWS credentials for the active cluster's profile - run `aws sso login` (or `aws "
      "configure`) for it, then retry";
  struct Case {
    std::string err, run, want;
  } cases[] = {
      {"", "exec: \"aws\": executable file not found in $PATH", "aws CLI not found on PATH"},
      {"\n\nUnable to locate credentials. You can configure credentials by running \"aws "
       "configure\".\n",
       "exit status 255", creds},
      {"botocore.exceptions.NoCredentialsError: nope", "exit status 255", creds},
      {"  \n\nAn error occurred (AccessDeniedException)\nline two\n", "exit status 254",
       "An error occurred (AccessDeniedException)\nline two"},
      {" \n", "signal: killed", "signal: killed"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyAwsErr(c.err, c.run), c.want) << c.err;

  // Every occurrence of a value is replaced, but the two-letter one is left alone; blanking
  // strings that short would garble ordinary words.
  EXPECT_EQ(redactValues("key wJalrXUtnFEMI and wJalrXUtnFEMI, tok ab", {"wJalrXUtnFEMI", "ab"}),
            "key [redacted] and [redacted], tok ab");
}

// Each test gets a scratch folder and puts back every variable it may touch.
class CostsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-costs-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      // An empty optional marks a variable that was not set before; it has to be removed, since an
      // empty value is not the same as none.
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  void setVar(const std::string& name, const std::string& value) {
    // Only the first call for a name records the old value. Recording again would save the test's
    // own value, and TearDown would then restore that.
    if (!saved_.count(name)) {
      const char* v = getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::string write(const std::string& name, const std::string& text, int mode = 0644) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a test runs the file. Linux can refuse to execute a file that is still open for writing.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }
  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each context leads to a different outcome. User eks-prod has a profile and a region, token has
// no exec plugin, eks-half has an empty profile and a --region with no value after it, and nobody
// is not in the list of users.
const char* kKubeconfig = R"(apiVersion: v1
kind: Config
current-context: prod
clusters:
- name: c
  cluster: {server: "https://127.0.0.1:6443"}
contexts:
- name: prod
  context: {cluster: c, user: eks-prod}
- name: plain
  context: {cluster: c, user: token}
- name: halfset
  context: {cluster: c, user: eks-half}
- name: ghost
  context: {cluster: c, user: nobody}
users:
- name: eks-prod
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: aws
      args: [--region, eu-west-1, eks, get-token, --cluster-name, prod]
      env:
      - {name: AWS_PROFILE, value: prod}
      - {name: OTHER, value: x}
- name: eks-half
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: aws
      args: [eks, get-token, --region]
      env:
      - {name: AWS_PROFILE, value: ""}
- name: token
  user: {token: abc}
)";

TEST_F(CostsFilesTest, ProfileAndRegionComeFromTheContextsExecPlugin) {
  std::string path = write("config", kKubeconfig);
  // The region comes from the plugin's arguments and is set under both variable names. The
  // plugin's unrelated variable OTHER is not carried over.
  const proc::Env prod = {{"AWS_PROFILE", "prod"},
                          {"AWS_REGION", "eu-west-1"},
                          {"AWS_DEFAULT_REGION", "eu-west-1"}};
  EXPECT_EQ(awsEnvFromKubeconfig(path, "prod"), prod);
  EXPECT_EQ(awsEnvFromKubeconfig(path, ""), prod);  // the file's current context
  // From here on nothing usable is found, and the answer is an empty environment rather than an
  // error. That holds for a missing context, a missing file, an empty path and broken YAML alike.
  EXPECT_EQ(awsEnvFromKubeconfig(path, "plain"), proc::Env{});
  EXPECT_EQ(awsEnvFromKubeconfig(path, "halfset"), proc::Env{});
  EXPECT_EQ(awsEnvFromKubeconfig(path, "ghost"), proc::Env{});
  EXPECT_EQ(awsEnvFromKubeconfig(path, "no-such-context"), proc::Env{});
  EXPECT_EQ(awsEnvFromKubeconfig(dir_ + "/missing", ""), proc::Env{});
  EXPECT_EQ(awsEnvFromKubeconfig("", ""), proc::Env{});
  EXPECT_EQ(awsEnvFromKubeconfig(write("bad", "clusters: {"), ""), proc::Env{});
}

TEST_F(CostsFilesTest, RunFailuresAreFriendlyAndCarryNoSecrets) {
  // The script inherits this variable from the test process and prints it on its error stream. The
  // resulting error must hide the value, while the profile passed in explicitly stays readable.
  setVar("AWS_SECRET_ACCESS_KEY", "s3cr3t-value-from-the-server");
  std::string leaky = write("leaky",
                            "#!/bin/sh\n"
                            "echo \"credential_process said $AWS_SECRET_ACCESS_KEY $AWS_PROFILE\" >&2\n"
                            "exit 1\n",
                            0755);
  auto r = runAws(Context::background(), {}, {{"AWS_PROFILE", "prod"}}, kAwsTimeout, leaky);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "credential_process said [redacted] prod");

  // With exec the shell becomes sleep itself, so no separate child is left holding the output open
  // once the time limit has passed.
  std::string slow = write("slow", "#!/bin/sh\nexec sleep 30\n", 0755);
  r = runAws(Context::background(), {}, {}, milliseconds(300), slow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "aws timed out after 300ms");

  // A name without a slash is looked up on PATH, and failing to find it gives the same text as in
  // the AwsErrors test.
  r = runAws(Context::background(), {}, {}, kAwsTimeout, "brackenfold-no-such-tool");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "aws CLI not found on PATH");

  // On success only standard output is returned, with its final newline. The noise line on the
  // error stream must stay out, or it would spoil the JSON handed to the parsers.
  std::string ok = write("ok", "#!/bin/sh\necho \"$AWS_PROFILE $*\"\necho noise >&2\n", 0755);
  r = runAws(Context::background(), {"ce", "x y"}, {{"AWS_PROFILE", "prod"}}, kAwsTimeout, ok);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "prod ce x y\n");
}

}  // namespace
}  // namespace bf::costs
