// kubesim's exec. The handler thread runs the process and sends its output; a reader
// thread takes the client's messages (input, sizes, close of stdin). When the client
// leaves, every process of the session is killed, so nothing outlives the connection.
#include "exec_pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/api.h"
#include "platform/base/strings.h"
#include "platform/json/writer.h"

namespace bf::kubesim {

namespace {

constexpr char kStdin = 0, kStdout = 1, kStderr = 2, kError = 3, kResize = 4;
constexpr unsigned char kClose = 255;
constexpr const char* kV5 = "v5.channel.k8s.io";
constexpr const char* kV4 = "v4.channel.k8s.io";
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool truthy(const std::string& v) { return v == "true" || v == "1"; }

std::vector<std::string> containerNames(const json::Value& pod) {
  std::vector<std::string> names;
  for (const auto& c : pod["spec"]["containers"].asArray()) names.push_back(c["name"].asString());
  return names;
}

// Go's %v of a string list: "[a b c]".
std::string goList(const std::vector<std::string>& words) { return "[" + join(words, " ") + "]"; }

// The program the first word names, searched on the clean PATH the process gets.
Result<std::string> resolveProgram(const std::string& word) {
  auto runnable = [](const std::string& p) -> std::optional<std::string> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "stat " + p + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "exec: " + quoteGo(p) + ": is a directory";
    if (::access(p.c_str(), X_OK) != 0) return "exec: " + quoteGo(p) + ": permission denied";
    return std::nullopt;
  };
  if (word.find('/') != std::string::npos) {
    if (auto why = runnable(word)) return Error("exec: " + quoteGo(word) + ": " + *why);
    return word;
  }
  for (const auto& dir : split(kPath, ":")) {
    std::string p = dir + "/" + word;
    if (!runnable(p)) return p;
  }
  return Error("exec: " + quoteGo(word) + ": executable file not found in $PATH");
}

// Every process whose session is `sid` (the session the command leads).
std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp session ...; comm may hold spaces and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

void killSession(pid_t sid) {
  if (sid <= 0) return;
  ::kill(-sid, SIGKILL);
  for (pid_t p : sessionMembers(sid)) ::kill(p, SIGKILL);
}

// Gives up when `until` ends: input the command does not read must not keep the reader
// from noticing that the client left.
bool writeAll(int fd, std::string_view data, const Context& until) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (until.done()) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

http::WsMessage frame(char channel, std::string_view payload) {
  http::WsMessage m;
  m.binary = true;
  m.data.push_back(channel);
  m.data.append(payload);
  return m;
}

std::string failureJson(int code, const std::string& reason, const std::string& message) {
  json::Writer j;
  j.beginObject().key("metadata").beginObject().endObject();
  j.member("status", "Failure").member("message", message).member("reason", reason);
  j.member("code", int64_t{code});
  j.endObject();
  return j.take();
}

// The running command: its pid (which leads its own session) and the descriptors the
// connection talks to.
struct Proc {
  pid_t pid = -1;
  bool tty = false;
  int master = -1;                  // tty: both directions
  int in = -1, out = -1, err = -1;  // pipes without a terminal
  std::string startError;           // the exec itself failed
};

// Starts the command. Everything the child needs is prepared before fork, since only
// async-signal-safe calls are allowed between fork and exec in a threaded process.
Proc start(const std::string& program, const std::vector<std::string>& command,
           const std::vector<std::string>& env, const std::string& dir, bool tty, bool wantIn) {
  Proc p;
  p.tty = tty;
  std::vector<char*> argv, envp;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];  // the child writes errno here when exec fails; closes on success
  if (::pipe2(report, O_CLOEXEC) != 0) {
    p.startError = std::string("pipe: ") + std::strerror(errno);
    return p;
  }
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  pid_t pid;
  if (tty) {
    winsize ws{24, 80, 0, 0};
    pid = ::forkpty(&p.master, nullptr, nullptr, &ws);
  } else {
    if ((wantIn && ::pipe2(inP, O_CLOEXEC) != 0) || ::pipe2(outP, O_CLOEXEC) != 0 ||
        ::pipe2(errP, O_CLOEXEC) != 0) {
      p.startError = std::string("pipe: ") + std::strerror(errno);
      for (int fd : {inP[0], inP[1], outP[0], outP[1], errP[0], errP[1], report[0], report[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return p;
    }
    pid = ::fork();
  }
  if (pid < 0) {
    p.startError = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return p;
  }
  if (pid == 0) {
    if (!tty) {
      ::setsid();
      int nul = ::open("/dev/null", O_RDWR);
      ::dup2(wantIn ? inP[0] : nul, 0);
      ::dup2(outP[1], 1);
      ::dup2(errP[1], 2);
    }
    if (::chdir(dir.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  p.pid = pid;
  ::close(report[1]);
  if (!tty) {
    if (wantIn) {
      ::close(inP[0]);
      p.in = inP[1];
    }
    ::close(outP[1]);
    ::close(errP[1]);
    p.out = outP[0];
    p.err = errP[0];
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    p.startError = "exec: " + quoteGo(command.front()) + ": " + std::strerror(e);
  }
  for (int fd : {p.master, p.out, p.err}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return p;
}

}  // namespace

std::string chooseExecProtocol(const std::vector<std::string>& offered) {
  for (const char* want : {kV5, kV4}) {
    if (std::find(offered.begin(), offered.end(), want) != offered.end()) return want;
  }
  return "";
}

std::string exitStatusJson(const std::vector<std::string>& command, int exitCode) {
  json::Writer j;
  j.beginObject().key("metadata").beginObject().endObject();
  if (exitCode == 0) {
    j.member("status", "Success").endObject();
    return j.take();
  }
  std::string code = std::to_string(exitCode);
  j.member("status", "Failure");
  j.member("message", "command terminated with non-zero exit code: error executing command " +
                          goList(command) + ": exit status " + code);
  j.member("reason", "NonZeroExitCode");
  j.key("details").beginObject().key("causes").beginArray();
  j.beginObject().member("reason", "ExitCode").member("message", code).endObject();
  j.endArray().endObject();
  j.endObject();
  return j.take();
}

std::optional<WindowSize> parseWindowSize(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->isObject()) return std::nullopt;
  WindowSize s;
  for (const auto& [k, member] : v->asObject()) {
    std::string key = toLower(k);
    if (key != "width" && key != "height") continue;
    if (member.kind() != json::Value::Kind::Int || member.asInt() < 0 || member.asInt() > 65535) {
      return std::nullopt;
    }
    (key == "width" ? s.width : s.height) = static_cast<unsigned short>(member.asInt());
  }
  return s;
}

void serveExec(http::Request& r, http::ResponseWriter& w, const json::Value& pod) {
  std::string podName = pod["metadata"]["name"].asString();
  std::string container = r.query("container");
  if (!container.empty()) {
    auto names = containerNames(pod);
    if (std::find(names.begin(), names.end(), container) == names.end()) {
      return writeStatus(w, 400, "container " + container + " is not valid for pod " + podName);
    }
  }
  std::vector<std::string> command;
  for (const auto& [k, v] : r.queryPairs()) {
    if (k == "command") command.push_back(v);
  }
  if (command.empty()) return writeStatus(w, 400, "you must specify at least 1 command");
  bool wantIn = truthy(r.query("stdin")), wantOut = truthy(r.query("stdout"));
  bool wantErr = truthy(r.query("stderr")), tty = truthy(r.query("tty"));
  if (!wantIn && !wantOut && !wantErr) {
    return writeStatus(w, 400, "you must specify at least one of stdin, stdout, stderr");
  }
  if (!r.isWebSocketUpgrade()) return writeStatus(w, 400, "Upgrade request required");
  std::vector<std::string> offered;
  for (const auto& h : r.headers.values("Sec-WebSocket-Protocol")) {
    for (const auto& p : split(h, ",")) offered.emplace_back(trimSpace(p));
  }
  std::string protocol = chooseExecProtocol(offered);
  if (protocol.empty()) {
    return writeStatus(
        w, 400,
        "unable to upgrade: none of the offered subprotocols " + goList(offered) + " is supported");
  }
  auto upgraded = w.upgradeWebSocket(protocol);
  if (!upgraded) return;
  std::shared_ptr<http::WebSocket> ws = *upgraded;
  const bool v5 = protocol == kV5;

  // A fresh, empty working directory and a small fixed environment: what the command
  // sees does not depend on who started kubesim or from where.
  char dirTemplate[] = "/tmp/kubesim-exec-XXXXXX";
  std::string dir = ::mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
  std::vector<std::string> env = {"PATH=" + std::string(kPath), "HOME=" + dir, "TERM=xterm",
                                  "HOSTNAME=" + podName};
  auto program = resolveProgram(command.front());
  Proc p;
  if (program) p = start(*program, command, env, dir, tty, wantIn);
  std::string startError = program ? p.startError : program.error().text;
  if (!startError.empty()) {
    if (p.pid > 0) ::waitpid(p.pid, nullptr, 0);
    for (int fd : {p.master, p.in, p.out, p.err}) {
      if (fd >= 0) ::close(fd);
    }
    (void)ws->send(frame(kError, failureJson(500, "InternalError",
                                             "Internal error occurred: error executing command "
                                             "in container: " +
                                                 startError)));
    (void)ws->close(1000);
    if (dir != "/tmp") std::filesystem::remove_all(dir);
    return;
  }

  std::atomic<bool> clientGone{false};
  // The command stays unreaped (a zombie) until the end, so its id, which is also
  // its session's, cannot pass to another process while a kill may still name it.
  std::mutex procMu;
  bool reaped = false;
  auto killAll = [&] {
    std::lock_guard<std::mutex> lk(procMu);
    if (!reaped) killSession(p.pid);
  };
  std::mutex inMu;  // guards p.in against the close of stdin
  std::thread reader([&] {
    for (;;) {
      auto m = ws->receive();
      if (!m) break;
      if (m->data.empty()) continue;
      unsigned char ch = static_cast<unsigned char>(m->data[0]);
      std::string_view payload = std::string_view(m->data).substr(1);
      if (ch == kStdin) {
        if (tty) {
          writeAll(p.master, payload, r.ctx);
        } else {
          std::lock_guard<std::mutex> lk(inMu);
          if (p.in >= 0) writeAll(p.in, payload, r.ctx);
        }
      } else if (ch == kResize && tty) {
        if (auto s = parseWindowSize(payload)) {
          winsize wsz{s->height, s->width, 0, 0};
          ::ioctl(p.master, TIOCSWINSZ, &wsz);
        }
      } else if (ch == kClose && v5 && payload.size() == 1 && payload[0] == kStdin) {
        if (tty) {
          // A terminal has no separate input to close: the end-of-file character is
          // what a user would type.
          termios t{};
          char eof = ::tcgetattr(p.master, &t) == 0 ? static_cast<char>(t.c_cc[VEOF]) : '\x04';
          writeAll(p.master, std::string_view(&eof, 1), r.ctx);
        } else {
          std::lock_guard<std::mutex> lk(inMu);
          if (p.in >= 0) ::close(p.in);
          p.in = -1;
        }
      }
    }
    clientGone = true;
    killAll();
  });

  // Output until the command has exited and what it wrote is drained. A terminal's
  // master reports EIO once no process holds the terminal any more; it stays open
  // (the reader writes to it) until the reader has finished.
  std::string buf(32 * 1024, '\0');
  bool masterOpen = tty;
  auto drain = [&](int fd, char channel) -> bool {  // false at the end of output
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        bool wanted = tty || (channel == kStdout ? wantOut : wantErr);
        if (!clientGone && wanted &&
            !ws->send(frame(channel, std::string_view(buf.data(), static_cast<size_t>(n))))) {
          clientGone = true;
          killAll();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  };
  auto drainAll = [&] {
    if (masterOpen) masterOpen = drain(p.master, kStdout);
    for (auto [fd, ch] : {std::pair{&p.out, kStdout}, std::pair{&p.err, kStderr}}) {
      if (*fd >= 0 && !drain(*fd, ch)) {
        ::close(*fd);
        *fd = -1;
      }
    }
  };
  auto exitedYet = [&] {
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           si.si_pid == p.pid;
  };
  while (masterOpen || p.out >= 0 || p.err >= 0) {
    pollfd fds[2];
    nfds_t nfds = 0;
    if (masterOpen) fds[nfds++] = {p.master, POLLIN, 0};
    if (p.out >= 0) fds[nfds++] = {p.out, POLLIN, 0};
    if (p.err >= 0) fds[nfds++] = {p.err, POLLIN, 0};
    if (::poll(fds, nfds, 50) < 0 && errno != EINTR) break;
    drainAll();
    if (exitedYet()) {
      // Background processes may keep the output open: take what is there and stop.
      drainAll();
      break;
    }
  }
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lk(procMu);
    killSession(p.pid);  // nothing the command left running outlives the exec
    ::waitpid(p.pid, &status, 0);
    reaped = true;
  }
  int code =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
  if (!clientGone) (void)ws->send(frame(kError, exitStatusJson(command, code)));
  (void)ws->close(1000);
  reader.join();
  for (int fd : {p.master, p.out, p.err, p.in}) {
    if (fd >= 0) ::close(fd);
  }
  if (dir != "/tmp") std::filesystem::remove_all(dir);
}

namespace {
// kubesim's API handler serves exec through this hook, so its core library stays free
// of processes and terminals.
const bool kRegistered = (setExecHandler(&serveExec), true);
}  // namespace

}  // namespace bf::kubesim
