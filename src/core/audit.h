#pragma once
// The audit log: one JSON line per action that changes something or opens access,
// appended before the action's answer goes out. A line that cannot be written stops
// the action (the caller answers 500 "audit log unavailable").
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace bf::core {

struct AuditEntry {
  std::string peer;     // the sender's address
  std::string context;  // the kubeconfig context in use
  std::string action;   // "delete", "shell", "assistant command", ...
  std::string target;   // the object acted on
  // "attempt" (written before the action runs), "done" (its outcome, before the
  // answer), "refused" (nothing ran), "closed" (a session's end).
  std::string stage;
  std::optional<int> status;
  std::string error;  // the refusal's or the failure's text
  std::optional<int64_t> durationMs;
};

// The line for an entry, with the time (UTC, RFC 3339 with milliseconds) first.
std::string auditLine(const AuditEntry& e, int64_t unixMillis);

class AuditLog {
 public:
  // "-" writes to standard error; any other path is opened for appending, created with
  // mode 0600 when missing.
  static Result<std::unique_ptr<AuditLog>> open(const std::string& path);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Writes the whole line or reports why not. Lines from concurrent callers never mix.
  Status write(const AuditEntry& e);

 private:
  AuditLog(int fd, bool owned) : fd_(fd), owned_(owned) {}
  std::mutex mu_;
  int fd_;
  bool owned_;
};

inline constexpr const char* kAuditUnavailable = "audit log unavailable";

}  // namespace bf::core
