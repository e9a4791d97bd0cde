#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/strings.h"
#include "platform/base/text.h"

extern char** environ;

namespace bf::proc {

namespace {

std::string trimmed(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}


std::string signalText(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    default: {
      const char* s = strsignal(sig);
      return s ? std::string(s) : "signal " + std::to_string(sig);
    }
  }
}

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  *err = 0;
  return true;
}

std::string nameOf(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Whether `name` is named by one of `patterns` (exact, or a prefix ending in "*").
bool named(const std::string& name, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (name.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> childEnv(const RunOptions& opts) {
  if (opts.inheritEnv) return mergedEnv(opts.env, opts.pass);
  std::vector<std::string> out;
  for (const auto& [k, v] : opts.env) out.push_back(k + "=" + v);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The children that are running, as process-group ids, readable from a signal handler:
// a crash or a signal ends them with us.
constexpr size_t kMaxTracked = 4096;
std::atomic<pid_t> gTracked[kMaxTracked];

void track(pid_t pid) {
  for (auto& slot : gTracked) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

void untrack(pid_t pid) {
  for (auto& slot : gTracked) {
    pid_t want = pid;
    if (slot.compare_exchange_strong(want, 0)) return;
  }
}

// The parts of a started child the run loop and Child share: the pid, and whether it
// has been reaped. The pid is only signalled while not reaped, so a kill can never hit
// an unrelated process that was given the same id later.
struct Proc {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;
  int status = 0;

  void killGroup() {
    std::lock_guard<std::mutex> lk(mu);
    // The child leads its own process group, so this also ends whatever it started.
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }

  // Waits for the exit without reaping, so killGroup stays valid meanwhile.
  void waitExit() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    reap();
  }

  bool hasExited() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (reaped) return true;
    }
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;
    }
    return info.si_pid != 0;
  }

  void reap() {
    std::lock_guard<std::mutex> lk(mu);
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    status = r == pid ? st : 0;
    reaped = true;
    untrack(pid);
  }

  int exitCode() {
    std::lock_guard<std::mutex> lk(mu);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }
};

struct Fds {
  int in = -1, out = -1, err = -1;  // our ends
  ~Fds() {
    closeFd(in);
    closeFd(out);
    closeFd(err);
  }
};

// What a child needs set up between fork and exec; everything is prepared beforehand,
// since the child of a threaded process may only make plain system calls.
struct ForkPlan {
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* dir = nullptr;
  int fds[3] = {-1, -1, -1};  // our pipe ends for the child's 0, 1, 2; -1: /dev/null
};

constexpr int kStepChdir = 1, kStepExec = 2, kStepSetup = 3;

struct Started {
  pid_t pid = -1;
  int failedStep = 0, err = 0;
};

// Runs in the child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const ForkPlan& plan, pid_t parent, int report) {
  auto die = [report](int step) {  // reports the failed step; the caller then exits
    int msg[2] = {step, errno};
    [[maybe_unused]] ssize_t n = ::write(report, msg, sizeof msg);
    ::_exit(127);
  };
  // Ends with us even when we are killed outright or crash: the kernel sends the signal
  // when the thread that started the child (the spawner, which lives as long as the
  // process) goes.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(kStepSetup);
  if (::getppid() != parent) ::_exit(127);  // we were already gone
  // Own process group, so a kill reaches whatever it starts; default signal handling and
  // an empty mask, so it inherits neither our ignored SIGPIPE nor our blocked signals.
  if (::setpgid(0, 0) != 0) die(kStepSetup);
  // (Caught signals go back to default with the exec; ignored ones would stay ignored.)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = plan.fds[target];
    if (fd < 0) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) die(kStepSetup);
    }
    if (fd != target) {
      if (::dup2(fd, target) < 0) die(kStepSetup);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  if (plan.dir && ::chdir(plan.dir) != 0) die(kStepChdir);
  ::execve(plan.path, plan.argv, plan.envp);
  die(kStepExec);
  ::_exit(127);
}

// Every child is started on this one thread. A child's parent-death signal belongs to
// the thread that forked it, and request threads come and go; this one lives as long as
// the process.
class Spawner {
 public:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  Started start(const ForkPlan& plan) {
    std::unique_lock<std::mutex> lk(mu_);
    Job job{&plan, {}, false};
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const ForkPlan* plan;
    Started result;
    bool done;
  };

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lk.unlock();
      job->result = fork(*job->plan);
      lk.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  static Started fork(const ForkPlan& plan) {
    Started out;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      out.failedStep = kStepSetup;
      out.err = errno;
      return out;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) execChild(plan, parent, report[1]);
    ::close(report[1]);
    if (pid < 0) {
      out.failedStep = kStepSetup;
      out.err = errno;
      ::close(report[0]);
      return out;
    }
    // The report pipe closes on a successful exec; otherwise it says which step failed.
    int msg[2] = {0, 0};
    ssize_t n;
    do {
      n = ::read(report[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof msg)) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      out.failedStep = msg[0];
      out.err = msg[1];
      return out;
    }
    track(pid);
    out.pid = pid;
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

std::mutex gDirsMu;
std::set<std::string>& trackedDirs() {
  static auto* dirs = new std::set<std::string>();
  return *dirs;
}

void removeTrackedDirs() {
  std::set<std::string> dirs;
  {
    std::lock_guard<std::mutex> lk(gDirsMu);
    dirs.swap(trackedDirs());
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

struct sigaction gCrashPrevious[NSIG];

void onCrash(int sig) {
  killAllChildren();
  // Then the crash goes on as it would have: the previous handler (a sanitizer's report)
  // or the default action.
  ::sigaction(sig, &gCrashPrevious[sig], nullptr);
  ::raise(sig);
}

Spawner& spawner() {
  // Never destroyed: its thread runs until the process ends.
  static Spawner* s = new Spawner();
  return *s;
}

// Starts `path` with stdin/stdout/stderr set up as opts asks; fills the parent's pipe
// ends into fds.
Status startChild(const std::string& program, const std::string& path,
                  const std::vector<std::string>& args, const RunOptions& opts, bool capture,
                  Proc& proc, Fds& fds) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto fail = [&](const std::string& what, int e) {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return Status(Error(what + ": " + errnoText(e)));
  };
  // O_CLOEXEC: a child started meanwhile by another thread must not hold our pipe ends,
  // or we would never see end-of-file.
  if (capture && !opts.stdinData.empty() && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    return fail("pipe", errno);
  }
  if (capture && opts.captureOut && ::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  if (capture && opts.captureErr && ::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe", errno);

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  for (const auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  ForkPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  plan.fds[0] = inPipe[0];
  plan.fds[1] = outPipe[1];
  plan.fds[2] = errPipe[1];
  auto started = spawner().start(plan);
  if (started.failedStep == kStepChdir) return fail("chdir " + opts.dir, started.err);
  if (started.failedStep != 0) return fail("fork/exec " + path, started.err);
  pid_t pid = started.pid;
  proc.pid = pid;
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  fds.in = inPipe[1];
  fds.out = outPipe[0];
  fds.err = errPipe[0];
  if (fds.in >= 0) ::fcntl(fds.in, F_SETFL, ::fcntl(fds.in, F_GETFL) | O_NONBLOCK);
  return {};
}

}  // namespace

void killAllChildren() {
  for (auto& slot : gTracked) {
    pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

void trackTempDir(const std::string& path) {
  std::lock_guard<std::mutex> lk(gDirsMu);
  trackedDirs().insert(path);
}

void untrackTempDir(const std::string& path) {
  std::lock_guard<std::mutex> lk(gDirsMu);
  trackedDirs().erase(path);
}

void endChildrenWithProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      struct sigaction sa {};
      sa.sa_handler = onCrash;
      sa.sa_flags = SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &gCrashPrevious[sig]);
    }
    std::atexit([] {
      killAllChildren();
      removeTrackedDirs();
    });
    // The ending signals are taken by one thread of ours, so the clean-up runs in an
    // ordinary context; every thread started from here on inherits the blocked mask.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread([ending] {
      int sig = 0;
      while (::sigwait(&ending, &sig) != 0) {
      }
      killAllChildren();
      removeTrackedDirs();
      // End as the signal would have ended us, so a shell sees the usual status.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      ::_exit(128 + sig);
    }).detach();
  });
}

const std::vector<std::string> kBaseEnv = {"PATH", "HOME",     "USER", "LOGNAME", "TMPDIR",
                                            "LANG", "LANGUAGE", "LC_*", "TZ"};
const std::vector<std::string> kProxyEnv = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                            "http_proxy",  "NO_PROXY",    "no_proxy",
                                            "ALL_PROXY",   "all_proxy"};

std::vector<std::string> mergedEnv(const Env& extra, const std::vector<std::string>& pass) {
  std::set<std::string> names;
  for (const auto& [k, v] : extra) names.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string name = nameOf(entry);
    if (names.count(name) || !(named(name, kBaseEnv) || named(name, pass))) continue;
    out.push_back(std::move(entry));
  }
  // A name given twice in extra keeps its last value, once.
  for (size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < extra.size(); ++j) later = later || extra[j].first == extra[i].first;
    if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
  }
  return out;
}

Result<std::string> lookPath(const std::string& name) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name, &err)) return name;
    return Error("exec: \"" + name + "\": stat " + name + ": " + errnoText(err));
  }
  if (!name.empty()) {
    const char* pathEnv = std::getenv("PATH");
    std::string path = pathEnv ? pathEnv : "";
    size_t start = 0;
    while (start <= path.size()) {
      auto colon = path.find(':', start);
      if (colon == std::string::npos) colon = path.size();
      std::string dir = path.substr(start, colon - start);
      start = colon + 1;
      // Relative entries (and the empty one, meaning ".") would run whatever sits in
      // the working directory under a trusted name; skip them.
      if (dir.empty() || dir[0] != '/') continue;
      std::string cand = dir + "/" + name;
      if (isExecutableFile(cand, &err)) return cand;
    }
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

Result<RunResult> run(const Context& ctx, const std::string& program,
                      const std::vector<std::string>& args, const RunOptions& opts,
                      RunResult* out) {
  RunResult res;
  auto finish = [&](Result<RunResult> r) {
    if (out) *out = res;
    return r;
  };
  if (ctx.done()) return finish(ctx.err());
  auto path = lookPath(program);
  if (!path) return finish(path.error());

  Proc proc;
  Fds fds;
  if (auto st = startChild(program, *path, args, opts, true, proc, fds); !st) {
    return finish(st.error());
  }
  // Kill at once when the context ends; the loop below also notices within its tick.
  auto reg = ctx.onDone([&proc] { proc.killGroup(); });

  size_t inOff = 0;
  bool killed = false;
  Clock::time_point killedAt;
  char buf[16384];
  for (;;) {
    if (ctx.done() && !killed) {
      proc.killGroup();
      killed = true;
      killedAt = Clock::now();
    }
    if (fds.out < 0 && fds.err < 0 && fds.in < 0) break;
    // A grandchild that left our process group may hold the pipes open; don't wait on
    // it for long once we have killed ours.
    if (killed && Clock::now() - killedAt > std::chrono::seconds(1)) break;
    pollfd p[3];
    int n = 0;
    if (fds.out >= 0) p[n++] = {fds.out, POLLIN, 0};
    if (fds.err >= 0) p[n++] = {fds.err, POLLIN, 0};
    if (fds.in >= 0) p[n++] = {fds.in, POLLOUT, 0};
    int pr = ::poll(p, n, 100);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == fds.in) {
        if (p[i].revents & (POLLERR | POLLHUP)) {
          closeFd(fds.in);
          continue;
        }
        ssize_t w = ::write(fds.in, opts.stdinData.data() + inOff, opts.stdinData.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= opts.stdinData.size()) {
          closeFd(fds.in);
        }
        continue;
      }
      bool isOut = p[i].fd == fds.out;
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r > 0) {
        (isOut ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(isOut ? fds.out : fds.err);
      }
    }
  }
  proc.waitExit();
  reg.release();
  res.exitCode = proc.exitCode();

  int status = proc.status;
  std::string failure;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) failure = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    failure = "signal: " + signalText(WTERMSIG(status));
  }
  if (failure.empty() && killed) failure = "signal: killed";
  if (failure.empty()) return finish(res);
  std::string e = trimmed(res.err);
  return finish(Error(e.empty() ? failure : e, res.exitCode));
}

struct Child::Impl {
  Proc proc;
  int errFd = -1;  // our end of the child's standard error, when captured
  ~Impl() { closeFd(errFd); }
};

Child::~Child() {
  // A child nobody waits for any more must not linger as a process or a zombie.
  if (impl_ && impl_->proc.pid > 0 && !impl_->proc.hasExited()) impl_->proc.killGroup();
  if (impl_ && impl_->proc.pid > 0) impl_->proc.reap();
}

int Child::pid() const { return impl_->proc.pid; }

int Child::wait() {
  impl_->proc.waitExit();
  return impl_->proc.exitCode();
}

bool Child::exited() const { return impl_->proc.hasExited(); }

void Child::readErrLines(const std::function<void(std::string_view)>& line) {
  constexpr size_t kMaxLine = 4096;
  const int fd = impl_->errFd;
  if (fd < 0) return;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    while (pending.size() >= kMaxLine) {
      line(std::string_view(pending).substr(0, kMaxLine));
      pending.erase(0, kMaxLine);
    }
  }
  if (!pending.empty()) line(pending);
}

void Child::kill() { impl_->proc.killGroup(); }

Result<std::shared_ptr<Child>> spawn(const std::string& program,
                                     const std::vector<std::string>& args, const RunOptions& opts) {
  auto path = lookPath(program);
  if (!path) return path.error();
  auto child = std::shared_ptr<Child>(new Child());
  child->impl_ = std::make_unique<Child::Impl>();
  // Standard output always goes to /dev/null; standard error to a pipe when asked.
  RunOptions pipes = opts;
  pipes.captureOut = false;
  pipes.stdinData.clear();
  Fds fds;
  if (auto st = startChild(program, *path, args, pipes, opts.captureErr, child->impl_->proc, fds);
      !st) {
    child->impl_->proc.pid = -1;
    return st.error();
  }
  child->impl_->errFd = fds.err;
  fds.err = -1;
  return child;
}

}  // namespace bf::proc
