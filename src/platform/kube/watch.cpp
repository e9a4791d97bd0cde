/*
 * Runs the list-then-watch cycle on one background thread. Each full LIST is staged page by page
 * through addPage and published by commitList; the following watch cuts its stream into lines and
 * hands them to applyEvent. The resourceVersion is passed by reference through both steps, so a
 * new watch continues after the last applied event. How a watch ended decides whether the loop
 * resumes, lists again or waits first. One cancellable context covers requests and waits, which is
 * how stop() ends the loop.
 */
#include "platform/kube/watch.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/base/duration.h"
#include "platform/base/strings.h"

namespace bf::kube {

namespace {

uint64_t nextRandom(uint64_t& s) {
  s += 0x9e3779b97f4a7c15ULL;
  uint64_t x = s;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void logLine(const std::string& name, const std::string& what) {
  // One line per event worth knowing about; texts from the server are cut short.
  std::string line = "watch " + name + ": " + what.substr(0, 300);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

std::string joinQuery(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "&" + b;
}

}  // namespace

// An unfinished line stays in buf_ until a later piece ends it: "ab" then "c\nd" yields "abc" and
// keeps "d".
bool LineSplitter::feed(std::string_view piece,
                        const std::function<bool(std::string_view)>& line) {
  while (!piece.empty()) {
    auto nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      // Tested before appending, so the partial line held between calls never exceeds max_.
      if (buf_.size() + piece.size() > max_) {
        overflow_ = true;
        return false;
      }
      buf_.append(piece);
      return true;
    }
    bool more = true;
    if (buf_.empty()) {
      if (nl > 0) more = line(piece.substr(0, nl));
    } else {
      if (buf_.size() + nl > max_) {
        overflow_ = true;
        return false;
      }
      buf_.append(piece.substr(0, nl));
      more = line(buf_);
      buf_.clear();
    }
    if (!more) return false;
    piece.remove_prefix(nl + 1);
  }
  return true;
}

std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap, uint64_t random) {
  int64_t d = base.count();
  // Doubling ends at the cap, so a large attempt cannot overflow. With base 250 and cap 8000,
  // attempt 3 gives d = 2000 and a wait of 1000 to 2000 ms.
  for (int i = 0; i < attempt && d < cap.count(); i++) d *= 2;
  d = std::min<int64_t>(d, cap.count());
  int64_t half = d / 2;
  return std::chrono::milliseconds(half + static_cast<int64_t>(random % static_cast<uint64_t>(half + 1)));
}

ListWatch::ListWatch(std::shared_ptr<Client> client, ListWatchOptions opts)
    : client_(std::move(client)),
      opts_(std::move(opts)),
      ctx_(Context::background().withCancel()),
      random_(static_cast<uint64_t>(nowUnixNanos()) ^ reinterpret_cast<uintptr_t>(this)) {}

// The loop calls virtual methods, so a derived class must call stop() in its own destructor, as
// Informer does; this second call then finds nothing to join.
ListWatch::~ListWatch() { stop(); }

void ListWatch::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void ListWatch::stop() {
  ctx_.cancel();
  // A stop() from the loop's own thread, say inside onChange, must not join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ListWatch::sleep(std::chrono::milliseconds d) { return !ctx_.waitFor(d); }

void ListWatch::markStale() {
  int64_t zero = 0;
  // Only the change from 0 succeeds, so repeated failures keep the first moment and notify once.
  if (staleSince_.compare_exchange_strong(zero, static_cast<int64_t>(std::time(nullptr)))) {
    changed();
  }
}

Status ListWatch::list(std::string& rv) {
  std::string cont;
  bool first = true;
  do {
    std::string q = joinQuery(listQuery(opts_.selectors), "limit=" + std::to_string(opts_.pageSize));
    if (!cont.empty()) q += "&continue=" + urlEscapeQuery(cont);
    // The minute applies to each page, not to the whole list.
    const ScopedContext ctx(ctx_.withTimeout(std::chrono::seconds(60)));
    auto body = client_->get(ctx, collectionPath(opts_.resource), q);
    if (!body.ok()) return body.error();
    auto meta = addPage(*body, first);
    if (!meta.ok()) return meta.error();
    rv = std::move(meta->first);
    cont = std::move(meta->second);
    first = false;
  } while (!cont.empty() && !ctx_.done());
  // Cancellation can end the loop with pages outstanding; committing then would publish a partial
  // list.
  if (ctx_.done()) return ctx_.err();
  commitList();
  return {};
}

ListWatch::End ListWatch::watch(std::string& rv, std::string& why) {
  // Spread the reconnects of many watches over time, as the API server's own clients do.
  int64_t secs = opts_.watchSeconds + static_cast<int64_t>(nextRandom(random_) %
                                                           static_cast<uint64_t>(opts_.watchSeconds / 2 + 1));
  std::string q = joinQuery(listQuery(opts_.selectors), "watch=true&allowWatchBookmarks=true&resourceVersion=" +
                                        urlEscapeQuery(rv) + "&timeoutSeconds=" +
                                        std::to_string(secs));
  // The extra 30 seconds let the server's own time-out come first, which ends the watch as Clean.
  const ScopedContext ctx(ctx_.withTimeout(std::chrono::seconds(secs + 30)));
  LineSplitter lines(opts_.maxLine);
  End end = End::Clean;
  Status st = client_->stream(ctx, collectionPath(opts_.resource), q, [&](std::string_view piece) {
    return lines.feed(piece, [&](std::string_view line) {
      auto a = applyEvent(line);
      if (!a.ok()) {
        why = a.error().text;
        end = End::Garbled;
        return false;
      }
      if (a->type == "ERROR") {
        why = a->message;
        end = a->code == 410 ? End::Expired : End::Failed;
        return false;
      }
      // Advanced only once the event is applied, so a resumed watch skips nothing; bookmarks
      // advance it too.
      rv = a->resourceVersion;
      return true;
    });
  });
  // An overflow stops the stream without setting end, so it needs its own test.
  if (lines.overflowed()) {
    why = "an event longer than " + std::to_string(opts_.maxLine) + " bytes";
    return End::Garbled;
  }
  if (end != End::Clean) return end;
  if (!st.ok()) {
    why = st.error().text;
    return st.error().code == 410 ? End::Expired : End::Failed;
  }
  return End::Clean;
}

void ListWatch::run() {
  std::string rv;
  bool needList = true;
  // A successful list does not reset this, so watches that fail right after each list still wait
  // longer every time.
  int failures = 0;
  while (!ctx_.done()) {
    if (needList) {
      Status st = list(rv);
      // Checked before the status, so a shutdown is not logged or marked stale as a failed list.
      if (ctx_.done()) return;
      if (!st.ok()) {
        logLine(opts_.name, "list failed: " + st.error().text);
        markStale();
        if (!sleep(backoffDelay(failures++, opts_.backoffBase, opts_.backoffCap,
                                nextRandom(random_)))) {
          return;
        }
        continue;
      }
      needList = false;
      synced_ = true;
      // commitList notified while the stale mark was still set, so clearing it needs another
      // notification.
      if (staleSince_.exchange(0) != 0) changed();
    }
    std::string why;
    auto started = Clock::now();
    const std::string from = rv;
    End end = watch(rv, why);
    const bool delivered = rv != from;
    if (ctx_.done()) return;
    switch (end) {
      case End::Clean:
        // The server's time-out (or a dropped watch): carry on from where it was; a
        // watch that keeps ending at once is backed off like a failure.
        if (delivered || Clock::now() - started >= std::chrono::seconds(1)) {
          failures = 0;
        } else if (!sleep(backoffDelay(failures++, opts_.backoffBase, opts_.backoffCap,
                                       nextRandom(random_)))) {
          return;
        }
        break;
      case End::Expired:
        // Resuming is impossible: list again at once.
        needList = true;
        break;
      case End::Garbled:
        logLine(opts_.name, "unreadable event, listing again: " + why);
        // rv still precedes the unreadable event, so resuming from it could meet the same event
        // again.
        needList = true;
        if (!sleep(backoffDelay(failures++, opts_.backoffBase, opts_.backoffCap,
                                nextRandom(random_)))) {
          return;
        }
        break;
      case End::Failed:
        logLine(opts_.name, "watch broke: " + why);
        markStale();
        needList = true;
        if (!sleep(backoffDelay(failures++, opts_.backoffBase, opts_.backoffCap,
                                nextRandom(random_)))) {
          return;
        }
        break;
    }
  }
}

}  // namespace bf::kube
