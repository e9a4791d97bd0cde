/*
 * Serves the Job list: handleJobs takes the Jobs from the live cache or, failing that, from the
 * API, and buildJobRows turns them into sorted rows for encodeJobs. buildJobRow reduces conditions
 * and counters to one status word and measures the run time. The current time is passed in, so the
 * rows depend on nothing but their arguments.
 */
#include "cluster/jobs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cluster/live.h"
#include "cluster/routes.h"
#include "cluster/rows.h"
#include "core/server.h"
#include "platform/base/duration.h"

namespace bf::cluster {

void JobRow::write(json::Writer& w) const {
  w.beginObject()
      .member("namespace", namespace_)
      .member("name", name)
      .member("completions", completions)
      .member("succeeded", succeeded)
      .member("failed", failed)
      .member("active", active)
      .member("status", status)
      .member("duration", duration)
      .member("age", age)
      .member("created", created)
      .member("deadline", deadline)
      .member("ownerKind", ownerKind)
      .member("ownerName", ownerName)
      .member("message", message)
      .endObject();
}

JobRow buildJobRow(const kube::Job& j, int64_t nowNanos) {
  JobRow row;
  row.namespace_ = j.meta.namespace_;
  row.name = j.meta.name;
  // A Job that sets no completions is treated as wanting one success, so before it finishes it
  // reads "0/1".
  const int32_t wanted = j.completions.value_or(1);
  row.succeeded = j.status.succeeded;
  row.failed = j.status.failed;
  row.active = j.status.active;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d/%d", row.succeeded, wanted);
  row.completions = buf;

  // The first True Complete/Failed condition decides; others (Suspended, ...) are
  // passed over.
  const kube::Condition* finish = nullptr;
  for (const auto& c : j.status.conditions) {
    if (c.status == "True" && (c.type == "Failed" || c.type == "Complete")) {
      finish = &c;
      break;
    }
  }
  // A finish condition outranks the counters, so a failed Job with a pod still active shows
  // Failed. The message joins the reason and the first line of the text as "reason: text", or is
  // the reason alone.
  if (finish != nullptr) {
    row.status = finish->type;
    row.message = finish->reason;
    if (!finish->message.empty()) row.message += ": " + core::firstLine(finish->message);
  } else if (row.active >= 1) {
    row.status = "Running";
  } else if (row.succeeded < wanted) {
    // Reached with nothing active: 2 successes of 5 wanted gives Pending, 5 of 5 gives Complete
    // even before the condition appears.
    row.status = "Pending";  // suspended or not yet started
  } else {
    row.status = "Complete";
  }

  // Without a completion time the run is still going (or failed): measure to now.
  const int64_t endNanos =
      j.status.completionTime != 0 ? j.status.completionTime * 1000000000LL : nowNanos;
  // API times are in seconds and the clock in nanoseconds, hence the scaling. A start at 1000 and
  // completion at 1090 measure 90 seconds.
  row.duration = j.status.startTime != 0 ? core::shortAge(std::chrono::nanoseconds(
                                               endNanos - j.status.startTime * 1000000000LL))
                                         : std::string("-");

  // Only the controlling owner is named, for example the CronJob that created this Job; otherwise
  // both fields stay empty.
  if (const auto* ref = j.meta.controllerRef()) {
    row.ownerKind = ref->kind;
    row.ownerName = ref->name;
  }
  // Zero means that no deadline is set.
  row.deadline = j.activeDeadlineSeconds.value_or(0);
  row.age = ageAt(j.meta.creationTimestamp, nowNanos);
  row.created = j.meta.creationTimestamp;
  return row;
}

std::vector<JobRow> buildJobRows(const std::vector<kube::Job>& jobs, int64_t nowNanos) {
  std::vector<JobRow> rows;
  rows.reserve(jobs.size());
  for (const auto& j : jobs) rows.push_back(buildJobRow(j, nowNanos));
  sortByNamespaceAndName(rows);
  return rows;
}

std::string encodeJobs(const std::vector<JobRow>& rows) { return encodeRows(rows); }

core::Reply handleJobs(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  const auto c = s.clients();
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(15)));
  auto live = liveFor(c, w, {core::Watched::Jobs});
  // The cached list cannot fail, so the error branch below concerns the API call alone. liveFor
  // may set a header, so it has to run before the body is written.
  auto jobs = live ? Result<std::vector<kube::Job>>(live->jobs()) : c.k8s->listJobs(ctx, "");
  if (!jobs) return core::httpError(500, jobs.error().text);
  core::writeJSONRaw(w, 200, encodeJobs(buildJobRows(*jobs, nowUnixNanos())));
  return {};
}

}  // namespace bf::cluster
