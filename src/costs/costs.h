#pragma once
// AWS cost reports: the `aws ce get-cost-and-usage` queries, their date windows, the
// AWS profile and region of the current cluster, and the reshaping of the tool's JSON.
// The pure part is in costs_logic.cpp; reading the kubeconfig, running the tool and
// the handlers in costs.cpp.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/route.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/proc/proc.h"

namespace bf::core {
class Server;
}

namespace bf::costs {

// One day of the daily report.
struct CostPoint {
  std::string date;  // "2026-03-14", as Cost Explorer writes the period start
  double usd = 0;
};

// One service of the by-service report.
struct ServiceCost {
  std::string service;  // the Cost Explorer name, or "unknown"
  double usd = 0;
};

// A query period in UTC days; Cost Explorer treats `end` as exclusive.
struct CostWindow {
  std::chrono::sys_days start;
  std::chrono::sys_days end;
};

// How long one `aws` run may take.
inline constexpr std::chrono::seconds kAwsTimeout{30};

// The first of the previous month up to today (exclusive): last month and this month
// up to yesterday.
CostWindow dailyCostWindow(std::chrono::system_clock::time_point now);

// The month named by `month` ("2026-02"), cut at today; a month that has not begun yet
// (or begins today) gets its first day alone, since Cost Explorer refuses an empty
// period. Text that is not exactly a valid YYYY-MM means the current month.
CostWindow costMonthWindow(std::string_view month, std::chrono::system_clock::time_point now);

// "2026-03-01" (UTC calendar date, four-digit year).
std::string formatDay(std::chrono::sys_days d);

// The `aws` arguments of each report, in the tool's order.
std::vector<std::string> dailyCostArgs(const CostWindow& w);
std::vector<std::string> serviceCostArgs(const CostWindow& w);

// A Cost Explorer amount ("12.3400000000"). Anything that is not a plain finite decimal
// number counts as 0, so "1,234.50" is never read as 1.
double parseAmount(std::string_view text);

// The tool's output reshaped. Output of the wrong shape is an error (the decoder's
// message or the path that does not fit), never an empty report that looks like no
// spend.
Result<std::vector<CostPoint>> parseDailyCosts(std::string_view out);
// Summed per service over every period and group, negligible sums (<= 0.005, credits
// included) dropped, largest first.
Result<std::vector<ServiceCost>> parseServiceCosts(std::string_view out);

std::string encodeCostPoints(const std::vector<CostPoint>& points);
std::string encodeServiceCosts(const std::vector<ServiceCost>& services);

// The text shown for a failed run: the tool's trimmed standard error (or the run
// error's text when that is empty), with the missing tool and missing credentials
// turned into advice.
std::string friendlyAwsErr(std::string_view stderrText, std::string_view runErr);

// Replaces every occurrence of the given secret values in `text` (values shorter than
// four characters are ignored: they would shred ordinary words).
std::string redactValues(std::string text, const std::vector<std::string>& secrets);

// The AWS profile and region that the exec credential plugin of `context` (the file's
// current context when empty) in the kubeconfig at `path` is configured with:
// AWS_PROFILE from the plugin's env, AWS_REGION and AWS_DEFAULT_REGION from its
// "--region" argument. Nothing when the file, context, user or plugin is missing.
proc::Env awsEnvFromKubeconfig(const std::string& path, const std::string& context);
// The same for the server's kubeconfig file and current context, read anew on each call
// so a context switch or an edit of the file takes effect at once.
proc::Env awsEnvFromKubeContext(const core::Server& s);

// Runs `program` (normally "aws") with the server's environment plus `env`, until it
// ends or `timeout` passes or ctx ends (then it is killed). Its output is returned;
// a failure's text is already friendly and free of the server's AWS secrets.
Result<std::string> runAws(const Context& ctx, const std::vector<std::string>& args,
                           const proc::Env& env, Clock::duration timeout = kAwsTimeout,
                           const std::string& program = "aws");

// GET /api/costs: the daily spend from the first of last month up to today.
core::Reply handleCosts(core::Server& s, http::Request& r, http::ResponseWriter& w);
// GET /api/costs/services?month=YYYY-MM: one month's spend by AWS service.
core::Reply handleCostsByService(core::Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace bf::costs
