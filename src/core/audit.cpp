/*
 * Turns an audit entry into one JSON line and appends it to a file or standard error. write()
 * takes the time and has auditLine() build the whole line before it locks, so the mutex covers
 * only the output.
 */
#include "core/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/json/writer.h"

namespace bf::core {

namespace {

// 1700000000123 splits into 1700000000 s and 123 ms and gives "2023-11-14T22:13:20.123Z". gmtime_r
// fills a local tm, as callers format without the lock.
std::string utcStamp(int64_t unixMillis) {
  std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unixMillis % 1000));
  return buf;
}

}  // namespace

std::string auditLine(const AuditEntry& e, int64_t unixMillis) {
  json::Writer w;
  w.beginObject();
  w.member("time", utcStamp(unixMillis));
  w.member("peer", e.peer);
  w.member("context", e.context);
  w.member("action", e.action);
  w.member("target", e.target);
  w.member("stage", e.stage);
  if (e.status) w.member("status", static_cast<int64_t>(*e.status));
  if (!e.error.empty()) w.member("error", e.error);
  // Tests presence, not value: a session of 0 ms still shows its duration.
  if (e.durationMs) w.member("durationMs", *e.durationMs);
  w.endObject();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

Result<std::unique_ptr<AuditLog>> AuditLog::open(const std::string& path) {
  if (path == "-") return std::unique_ptr<AuditLog>(new AuditLog(STDERR_FILENO, false));
  // O_APPEND puts each write at the file's current end; O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<AuditLog>(new AuditLog(fd, true));
}

AuditLog::~AuditLog() {
  if (owned_) ::close(fd_);
}

Status AuditLog::write(const AuditEntry& e) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string line =
      auditLine(e, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::lock_guard<std::mutex> lk(mu_);
  size_t off = 0;
  while (off < line.size()) {
    // May take only part: 120 of 200 bytes leaves 80 for the next round, under the same lock.
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("audit log: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace bf::core
