#pragma once
// Child processes, run directly with an argument list (never through a shell).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace bf::proc {

using Env = std::vector<std::pair<std::string, std::string>>;

// What every child may see of our environment: where programs and home are, the user,
// the temporary folder, language and time zone (LC_* as a family). Nothing else of
// ours reaches a child unless its caller names it: our environment holds secrets (the
// model key, the control plane's token, cloud keys) that only some children need.
extern const std::vector<std::string> kBaseEnv;
// The proxy settings, for children that talk to the network themselves.
extern const std::vector<std::string> kProxyEnv;

// The child's environment: the entries of ours named in kBaseEnv and `pass` (exact
// names, or prefixes ending in "*": "AWS_*"), then `extra`. An extra entry replaces
// any passed entry of the same name and goes last (a child that sees a name twice
// reads the first).
std::vector<std::string> mergedEnv(const Env& extra, const std::vector<std::string>& pass = {});

// First executable named `name` on PATH (or `name` itself when it holds a "/").
Result<std::string> lookPath(const std::string& name);

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out, err;
};

struct RunOptions {
  Env env;                        // set for the child (see mergedEnv)
  std::vector<std::string> pass;  // more of our environment the child needs (see mergedEnv)
  bool inheritEnv = true;         // false: the child sees `env` only, not even kBaseEnv
  std::string stdinData;  // empty: standard input is empty
  std::string dir;        // working directory, "" for ours
  bool captureOut = true, captureErr = true;  // else discarded
};

// Runs to completion or until ctx ends (then the child is killed). A start failure,
// a non-zero exit and a kill are errors whose text is the trimmed standard error, or
// when that is empty the failure's own text ("exit status 1", "signal: killed",
// "exec: \"kubectl\": executable file not found in $PATH"); `out` receives what was
// captured either way when non-null.
Result<RunResult> run(const Context& ctx, const std::string& program,
                      const std::vector<std::string>& args, const RunOptions& opts = {},
                      RunResult* out = nullptr);

// A long-lived child (port forwards). Its standard output is discarded; its standard
// error too, unless `captureErr` was set, in which case readErrLines reads it.
class Child {
 public:
  ~Child();
  int pid() const;
  // Hands each line the child writes to standard error (without "\n"; a line longer than
  // 4 KiB comes in pieces) to `line` until the child closes it. Call from one thread
  // only; without captureErr it returns at once.
  void readErrLines(const std::function<void(std::string_view)>& line);
  // Blocks until the child exits; returns its exit code (-1 for a signal).
  int wait();
  bool exited() const;
  void kill();  // SIGKILL; safe to call twice or after exit

 private:
  friend Result<std::shared_ptr<Child>> spawn(const std::string&, const std::vector<std::string>&,
                                               const RunOptions&);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Result<std::shared_ptr<Child>> spawn(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const RunOptions& opts = {});

// The end of the process is the end of its children. Call once at the start of main,
// before any thread starts. SIGINT, SIGTERM and SIGHUP then kill every running child
// (its whole process group), remove the tracked temporary folders and end the process
// as the signal would; a normal exit does the same; a crash (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) kills the children before it goes on. Independently of this, every
// child is started with a parent-death signal, so it dies with us even when we are
// killed outright (what it started itself may outlive it then).
void endChildrenWithProcess();

// Kills every running child's process group now; safe in a signal handler.
void killAllChildren();

// A temporary folder removed when the process ends by a signal or exits, unless it was
// untracked (its owner removed it) first.
void trackTempDir(const std::string& path);
void untrackTempDir(const std::string& path);

}  // namespace bf::proc
