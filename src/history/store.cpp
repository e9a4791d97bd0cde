/*
 * Keeps usage samples in an SQLite file. Writes (ingest, prune) share the connection db_ and the
 * map workloads_, both guarded by mu_; reads open their own read-only connections and take no
 * lock. workloads_ caches the row id and kind of each namespace and name, so ingest needs no
 * lookup query, but it has to mirror the workloads table and is reloaded whenever a rollback or a
 * prune removes rows. open must succeed before anything else, since it creates the schema and
 * fills that map.
 */
#include "history/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

namespace bf::history {

namespace {

// SQLite keeps only the message of the latest call on a connection, so build this error before
// running anything else on db. A null db means that not even the handle could be allocated.
Error sqlError(sqlite3* db, const std::string& what) {
  return Error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(std::string("database: ") + (msg ? msg : "error"));
    // SQLite allocated the message; it is already copied into e, and freeing null does nothing.
    sqlite3_free(msg);
    return e;
  }
  return {};
}

// A prepared statement, finalized on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // A constructor cannot return a Status, so failure is left as a null statement that callers
    // must test before binding or stepping.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  // A stepped statement has to be reset before it takes new values; clearing the bindings keeps
  // one row's values from leaking into the next.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call. Parameter
    // numbers start at 1, while the column numbers of text and integer start at 0.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // The bytes are copied because SQLite's pointer is valid only until the next step. A NULL column
  // reads as an empty string.
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The key (ts, wid) without a rowid stores samples in time order, so a window is one range scan,
// and it allows one sample per workload and timestamp. The index (wid, ts) serves the reads of a
// single workload. No foreign key ties the tables together; prune removes workloads left without
// samples.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS workloads(
  id INTEGER PRIMARY KEY,
  ns TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  UNIQUE(ns, name));
CREATE TABLE IF NOT EXISTS samples(
  ts INTEGER NOT NULL,
  wid INTEGER NOT NULL,
  replicas INTEGER NOT NULL,
  cpu INTEGER NOT NULL,
  mem INTEGER NOT NULL,
  cpu_req INTEGER NOT NULL,
  mem_req INTEGER NOT NULL,
  PRIMARY KEY(ts, wid)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS samples_by_workload ON samples(wid, ts);
)sql";

// The separator keeps pairs such as ("a", "bc") and ("ab", "c") apart, provided neither part
// contains that byte.
std::string key(const std::string& ns, const std::string& name) { return ns + '\x1f' + name; }

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  std::unique_ptr<Store> s(new Store());
  s->path_ = path;
  int rc = sqlite3_open_v2(path.c_str(), &s->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Even a failed open can leave a handle to close. The message is built first, then s is
  // destroyed and its destructor closes the handle.
  if (rc != SQLITE_OK) return sqlError(s->db_, "cannot open " + path);
  // Waits up to 5 s for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(s->db_, 5000);
  // WAL lets the aggregate readers run beside an ingest; NORMAL sync is durable at
  // each checkpoint, which is all a sample history needs.
  if (auto st = exec(s->db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !st) {
    return st.error();
  }
  if (auto st = exec(s->db_, kSchema); !st) return st.error();
  if (auto st = s->loadWorkloads(); !st) return st.error();
  return s;
}

// Takes no lock itself: ingest and prune call it with mu_ held, and open calls it before the Store
// is handed out.
Status Store::loadWorkloads() {
  workloads_.clear();
  Stmt q(db_, "SELECT id, ns, name, kind FROM workloads");
  if (!q) return sqlError(db_, "database");
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    workloads_[key(q.text(1), q.text(2))] = Known{q.integer(0), q.text(3)};
  }
  if (rc != SQLITE_DONE) return sqlError(db_, "database");
  return {};
}

Store::~Store() { sqlite3_close_v2(db_); }

// Stores a pass entirely or not at all.
Status Store::ingest(const std::vector<Sample>& samples, int64_t tsMillis) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock now, so any wait for another writer happens before the first
  // row rather than midway.
  if (auto st = exec(db_, "BEGIN IMMEDIATE"); !st) return st;
  // The caller has already turned the SQLite message into e, so the ROLLBACK cannot overwrite it.
  auto fail = [this](Error e) -> Status {
    (void)exec(db_, "ROLLBACK");
    // Ids handed out inside the rolled-back transaction are gone: read them afresh.
    (void)loadWorkloads();
    return e;
  };
  Stmt addWorkload(db_, "INSERT INTO workloads(ns, name, kind) VALUES(?, ?, ?)");
  Stmt setKind(db_, "UPDATE workloads SET kind = ? WHERE id = ?");
  Stmt addSample(db_,
                 "INSERT OR REPLACE INTO samples(ts, wid, replicas, cpu, mem, cpu_req, mem_req) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?)");
  if (!addWorkload || !setKind || !addSample) return fail(sqlError(db_, "database"));
  for (const auto& s : samples) {
    // For a new name this puts a placeholder in the map before the row exists. If the insert
    // fails, the reload in fail clears it again.
    auto [it, fresh] = workloads_.try_emplace(key(s.ns, s.workload));
    if (fresh) {
      addWorkload.reset();
      addWorkload.bind(1, s.ns);
      addWorkload.bind(2, s.workload);
      addWorkload.bind(3, s.ownerKind);
      if (sqlite3_step(addWorkload.get()) != SQLITE_DONE) return fail(sqlError(db_, "database"));
      it->second = Known{sqlite3_last_insert_rowid(db_), s.ownerKind};
    } else if (it->second.kind != s.ownerKind) {
      setKind.reset();
      setKind.bind(1, s.ownerKind);
      setKind.bind(2, it->second.id);
      if (sqlite3_step(setKind.get()) != SQLITE_DONE) return fail(sqlError(db_, "database"));
      it->second.kind = s.ownerKind;
    }
    // If a pass names the same workload twice, both samples have the same ts and id, and REPLACE
    // keeps the later one.
    addSample.reset();
    addSample.bind(1, tsMillis);
    addSample.bind(2, it->second.id);
    addSample.bind(3, s.replicas);
    addSample.bind(4, s.cpuPerPod);
    addSample.bind(5, s.memPerPod);
    addSample.bind(6, s.cpuReq);
    addSample.bind(7, s.memReq);
    if (sqlite3_step(addSample.get()) != SQLITE_DONE) return fail(sqlError(db_, "database"));
  }
  if (auto st = exec(db_, "COMMIT"); !st) return fail(st.error());
  return {};
}

namespace {

using Reader = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// A read's own connection: readers see the last committed state and never wait for the
// writer (WAL).
Result<Reader> openReader(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Error e = sqlError(db, "cannot open " + path);
    // The handle must be closed even after a failed open, but only once its message has been read.
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  return Reader(db, sqlite3_close_v2);
}

}  // namespace

namespace {

// One reader's part of a window: the samples with from <= ts < to (no end when to is 0),
// added to the builders of the workloads it knows (slotOf).
Status readWindowPart(const std::string& path, int64_t from, int64_t to,
                      const std::unordered_map<int64_t, size_t>& slotOf,
                      std::vector<AggregateBuilder>& out) {
  auto reader = openReader(path);
  if (!reader) return reader.error();
  sqlite3* db = reader->get();
  Stmt q(db, to == 0 ? "SELECT ts, wid, replicas, cpu, mem, cpu_req, mem_req FROM samples "
                       "WHERE ts >= ?"
                     : "SELECT ts, wid, replicas, cpu, mem, cpu_req, mem_req FROM samples "
                       "WHERE ts >= ? AND ts < ?");
  if (!q) return sqlError(db, "database");
  q.bind(1, from);
  // The end is exclusive, so a sample exactly at the split point belongs to the later part only
  // and is not counted twice.
  if (to != 0) q.bind(2, to);
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    auto it = slotOf.find(q.integer(1));
    // An ingest may commit a new workload after aggregate listed the names; its rows have no
    // builder and are left out.
    if (it == slotOf.end()) continue;
    out[it->second].add(
        Point{q.integer(0), q.integer(2), q.integer(3), q.integer(4), q.integer(5), q.integer(6)});
  }
  if (rc != SQLITE_DONE) return sqlError(db, "database");
  return {};
}

}  // namespace

Result<std::vector<Aggregate>> Store::aggregate(const std::string& ns, int64_t fromMillis) const {
  auto reader = openReader(path_);
  if (!reader) return reader.error();
  sqlite3* db = reader->get();

  struct Named {
    std::string ns, name, kind;
  };
  std::vector<Named> names;
  // Maps a workload id to its index in names, which is also its index in early and late.
  std::unordered_map<int64_t, size_t> slotOf;
  {
    Stmt q(db, ns.empty() ? "SELECT id, ns, name, kind FROM workloads"
                          : "SELECT id, ns, name, kind FROM workloads WHERE ns = ?");
    if (!q) return sqlError(db, "database");
    if (!ns.empty()) q.bind(1, ns);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      slotOf.emplace(q.integer(0), names.size());
      names.push_back(Named{q.text(1), q.text(2), q.text(3)});
    }
    if (rc != SQLITE_DONE) return sqlError(db, "database");
  }
  // On an empty table max(ts) is NULL and reads as 0, which for a positive start makes the span
  // negative and keeps the scan on one reader.
  int64_t newest = 0;
  {
    Stmt q(db, "SELECT max(ts) FROM samples");
    if (!q) return sqlError(db, "database");
    if (sqlite3_step(q.get()) == SQLITE_ROW) newest = q.integer(0);
  }
  // The inner blocks have finalized their statements by now, so the connection can close here; db
  // must not be used afterwards.
  reader->reset();

  // The window is one range scan of the (ts, wid) key; two readers each scan half of it
  // (the later half on its own thread), which nearly halves a big report's time.
  std::vector<AggregateBuilder> early(names.size()), late;
  Status lateStatus;
  // Halving up to the newest sample, not the current time, divides the span that holds data. From
  // hour 100 to hour 110, mid is hour 105: one reader takes [100, 105), the other everything from
  // 105 on.
  const int64_t mid = fromMillis + (newest - fromMillis) / 2;
  // Only a span above two hours with more than 100 workloads is worth a second thread and
  // connection.
  const bool split = newest - fromMillis > 2 * 3'600'000 && names.size() > 100;
  if (split) {
    late.resize(names.size());
    std::thread t([&] { lateStatus = readWindowPart(path_, mid, 0, slotOf, late); });
    Status st = readWindowPart(path_, fromMillis, mid, slotOf, early);
    // The join comes before either status is looked at: lateStatus and late belong to the thread
    // until then, and destroying a joinable std::thread ends the program.
    t.join();
    if (!st) return st.error();
    if (!lateStatus) return lateStatus.error();
  } else if (auto st = readWindowPart(path_, fromMillis, 0, slotOf, early); !st) {
    return st.error();
  }

  std::vector<Aggregate> out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (split) early[i].merge(std::move(late[i]));
    // Workloads without a sample in the window get no row.
    if (early[i].empty()) continue;
    Named& n = names[i];
    out.push_back(early[i].finish(std::move(n.ns), std::move(n.name), std::move(n.kind)));
  }
  // The names query sets no order, so sorting here makes the result order predictable.
  std::sort(out.begin(), out.end(), [](const Aggregate& a, const Aggregate& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.workload < b.workload;
  });
  return out;
}

// Returns one workload's points, oldest first. An unknown name or a window without samples gives
// an empty list, not an error.
Result<std::vector<Point>> Store::series(const std::string& ns, const std::string& workload,
                                        int64_t fromMillis) const {
  auto reader = openReader(path_);
  if (!reader) return reader.error();
  sqlite3* db = reader->get();
  Stmt q(db,
         "SELECT s.ts, s.replicas, s.cpu, s.mem, s.cpu_req, s.mem_req FROM samples s "
         "JOIN workloads w ON w.id = s.wid WHERE w.ns = ? AND w.name = ? AND s.ts >= ? "
         "ORDER BY s.ts");
  if (!q) return sqlError(db, "database");
  q.bind(1, ns);
  q.bind(2, workload);
  q.bind(3, fromMillis);
  std::vector<Point> out;
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    out.push_back(Point{q.integer(0), q.integer(1), q.integer(2), q.integer(3), q.integer(4),
                        q.integer(5)});
  }
  if (rc != SQLITE_DONE) return sqlError(db, "database");
  return out;
}

// Deletes samples strictly older than beforeMillis and returns how many went; one exactly at that
// time stays. Each DELETE commits by itself, so if the second one fails the old samples are gone
// all the same.
Result<int64_t> Store::prune(int64_t beforeMillis) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "DELETE FROM samples WHERE ts < ?");
  if (!q) return sqlError(db_, "database");
  q.bind(1, beforeMillis);
  if (sqlite3_step(q.get()) != SQLITE_DONE) return sqlError(db_, "database");
  // Saved now because the next DELETE replaces the connection's change count.
  const auto gone = static_cast<int64_t>(sqlite3_changes64(db_));
  // A workload with no sample left (a deleted pod, a finished job) goes too, or every
  // name ever seen would stay in the file for good.
  if (auto st = exec(db_, "DELETE FROM workloads WHERE id NOT IN (SELECT DISTINCT wid FROM samples)");
      !st) {
    return st.error();
  }
  // SQLite may hand a deleted id to a new workload, so a stale map entry could file samples under
  // another name. The reload is skipped when no workload row went.
  if (sqlite3_changes64(db_) > 0) {
    // Their ids are gone: a later sample of the same name needs a new row.
    if (auto st = loadWorkloads(); !st) return st.error();
  }
  return gone;
}

}  // namespace bf::history
