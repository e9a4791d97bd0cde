/*
 * Runs real programs as children of the test, collects their output on background threads and
 * talks to them over HTTP with libcurl. Sim and App each build an argument list, start a Process
 * and hold their constructor until the child has printed its listening line, so a finished object
 * can take requests. Process shares its output buffers, exit status and pipe count between three
 * threads and its callers under one mutex, and one condition variable announces the changes. A Sim
 * has to exist before an App that uses its kubeconfig, since launch takes the address from the
 * banner and the token from that file.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bft {

namespace fs = std::filesystem;

std::string sourceDir() { return BF_SOURCE_DIR; }
std::string fixture(const std::string& name) { return sourceDir() + "/tests/fixtures/" + name; }
std::string appBinary() { return BF_BINARY; }
std::string kubesimBinary() { return KUBESIM_BINARY; }

// Walks PATH by hand, so no process is started. Empty and relative entries are skipped, which
// keeps the answer independent of the current directory: "/usr/bin::tools:/bin" tries only
// /usr/bin and /bin.
bool haveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // Without a further colon, the substr above took the whole rest, and an empty view ends the
    // loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so it needs a writable buffer, and the name is final
  // only after the call.
  std::string tmpl = (fs::temp_directory_path() / "bft-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep a filesystem error from being thrown out of a destructor.
  std::error_code ec;
  // A test may have made files read-only; make them removable again.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Done before the iterator moves on, because the next increment is what opens a directory, and
    // that needs the permissions added here.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::string p = file(name);
  // The name may contain folders, such as "a/b.txt"; the missing ones are created first.
  fs::create_directories(fs::path(p).parent_path());
  {
    // The inner block closes the stream before chmod and return, so the content is on file and a
    // script written here can be executed at once.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
  return p;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Process::Process(const std::string& program, const std::vector<std::string>& args, Options opts)
    : program_(program) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of every child started from here. A write end
  // inherited by some other child would hold back end of file; the copies made by dup2 below lose
  // the flag and survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Environment: ours (or just PATH), minus removed names, plus added ones last.
  std::vector<std::string> env;
  auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string n = nameOf(kv);
    // Inherited entries pass three filters. A replaced name is dropped here and appended below, so
    // it appears once; unsetEnv acts on inherited entries only, so a name that is also in opts.env
    // is still set.
    if (opts.clearEnv && n != "PATH") continue;
    if (std::find(opts.unsetEnv.begin(), opts.unsetEnv.end(), n) != opts.unsetEnv.end()) continue;
    bool replaced = false;
    for (auto& [k, v] : opts.env) replaced = replaced || k == n;
    if (!replaced) env.push_back(kv);
  }
  for (auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  // These pointers lead into the strings of env, which must not grow or change until posix_spawn
  // has returned. The same holds for argv and argvS.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvS;
  argvS.push_back(program);
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvS) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads standard input sees end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // Changes the directory of the child alone; the test keeps its own.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid. kill() depends on it to reach the
  // child's own children without hitting the test.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns the error number itself, hence strerror(rc). No thread runs yet, so the
  // read ends are all that is left to close.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  // The parent's write ends are closed by now. With one still open, read would not report end of
  // file and readLoop would not finish.
  outT_ = std::thread([this, fd = outPipe[0]] { readLoop(fd, &out_); });
  errT_ = std::thread([this, fd = errPipe[0]] { readLoop(fd, &err_); });
  waitT_ = std::thread([this] {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lk(mu_);
    // An exit code is kept as it is and a signal is added to 128: exit 3 gives 3, SIGKILL (9)
    // gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    cv_.notify_all();
  });
}

Process::~Process() {
  // The kill comes first, since the joins below would otherwise last as long as the child. All
  // three threads use members, so they must have ended before those are destroyed.
  kill();
  if (waitT_.joinable()) waitT_.join();
  if (outT_.joinable()) outT_.join();
  if (errT_.joinable()) errT_.join();
  // Under ThreadSanitizer a race in a child ends that child, and the report goes only to
  // its standard error, which nobody else reads: fail the test and show the report.
  const auto at = err_.find("WARNING: ThreadSanitizer:");
  if (at != std::string::npos) {
    // Searches backwards from the warning for the separator that opens the report, so the frame is
    // shown too; without one the text starts at the warning.
    const auto start = err_.rfind("==================", at);
    ADD_FAILURE() << "ThreadSanitizer report from " << program_ << " (pid " << pid_ << "):\n"
                  << err_.substr(start == std::string::npos ? at : start);
  }
}

void Process::readLoop(int fd, std::string* sink) {
  char buf[8192];
  for (;;) {
    // The blocking read runs without the lock, which is taken only to append; a silent child
    // therefore does not block out(), err() or the waiting methods.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lk(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lk(mu_);
  // Tells wait() that this stream is complete.
  --openPipes_;
  cv_.notify_all();
}

std::optional<std::string> Process::waitForLine(const std::string& prefix,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<std::string> found;
  // Scans from the start of the output on each wake-up, so a line printed before the call is
  // found, and a repeated call with the same prefix returns the same first match.
  auto check = [&] {
    size_t pos = 0;
    while (pos < out_.size()) {
      size_t nl = out_.find('\n', pos);
      // A last line without its newline may still be arriving. Returning it could cut an address
      // short, so it waits for the next chunk.
      if (nl == std::string::npos) break;
      std::string line = out_.substr(pos, nl - pos);
      if (line.rfind(prefix, 0) == 0) {
        found = line;
        return true;
      }
      pos = nl + 1;
    }
    // The exit ends the wait as well, so a program that fails at start does not use up the
    // timeout; found stays empty then.
    return status_.has_value();
  };
  cv_.wait_for(lk, timeout, check);
  return found;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return status_.has_value(); });
  // The exit can be seen before the readers have drained the pipes: give them a moment
  // (a grandchild still holding a pipe open is not waited for long).
  if (status_) cv_.wait_for(lk, 2s, [&] { return openPipes_ == 0; });
  return status_;
}

void Process::kill() {
  std::lock_guard<std::mutex> lk(mu_);
  // Once the exit is recorded the pid may belong to another process, so nothing is sent. The
  // negative pid addresses the whole group. This does not wait for the end; callers use wait() or
  // the destructor.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

std::string Process::out() const {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

std::string HttpResult::header(const std::string& lowerName) const {
  // Returns the first match. An absent header and an empty one both give an empty string.
  for (auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return {};
}

namespace {

size_t onBody(char* p, size_t s, size_t n, void* ud) {
  // The body can come in several pieces, so they are appended. Returning a count other than the
  // one received would make libcurl abort the transfer.
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

size_t onHeader(char* p, size_t s, size_t n, void* ud) {
  auto* r = static_cast<HttpResult*>(ud);
  std::string line(p, s * n);
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response (after a 100 or a redirect)
    return s * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return s * n;
  std::string k = line.substr(0, colon), v = line.substr(colon + 1);
  std::transform(k.begin(), k.end(), k.begin(), ::tolower);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
  r->headers.emplace_back(k, v);
  return s * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_ALL); }
};

}  // namespace

// Sends one request on a fresh handle and does not follow redirects. Any HTTP answer, a 404 or 500
// included, sets status and leaves error empty; a transport failure leaves status 0 and sets
// error, which the wait in App's constructor relies on.
HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::chrono::milliseconds timeout) {
  // A local static is initialised once even when several threads make the first request together,
  // and before any handle exists.
  static CurlInit init;
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body that
  // a HEAD answer does not have.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // libcurl keeps the pointer and does not copy, so body must outlive the transfer. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  struct curl_slist* hl = nullptr;
  for (auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  // A name without a value removes the header, so libcurl does not pause for a "100 Continue"
  // before a larger body.
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // Bypasses proxies for all hosts, so a proxy variable in the environment cannot divert loopback
  // calls.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else {
    long st = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st);
    r.status = static_cast<int>(st);
  }
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
// before the return, so the number is not reserved and should be used right away.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Unlike freePort it keeps the socket open, so the port stays taken until the caller closes it.
// *port is written only on success.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

Sim::Sim(const std::string& fixtureName, std::vector<std::string> extraArgs) {
  // args_ is kept without a port, so restart() can replay it. An empty fixture name leaves out
  // --fixture, and extraArgs come last.
  kubeconfig_ = dir_.file("kubeconfig");
  if (!fixtureName.empty()) {
    args_ = {"--fixture", fixture(fixtureName)};
  }
  args_.push_back("--kubeconfig-out");
  args_.push_back(kubeconfig_);
  args_.push_back("--state-dir");
  args_.push_back(dir_.file("state"));
  args_.insert(args_.end(), extraArgs.begin(), extraArgs.end());
  launch(args_);
}

void Sim::launch(std::vector<std::string> args) {
  // The new Process is built before the old one is released, so a restart needs stop() first, or
  // the old child would still hold the port.
  proc_ = std::make_unique<Process>(kubesimBinary(), args);
  auto line = proc_->waitForLine("kubesim listening on ", 60s);
  if (!line) {
    throw std::runtime_error("kubesim did not start: " + proc_->err());
  }
  url_ = line->substr(std::string("kubesim listening on ").size());
  // Read after the banner, when the file is expected to be there. If several users have a token,
  // the last one wins.
  YAML::Node kc = YAML::LoadFile(kubeconfig_);
  for (const auto& u : kc["users"]) {
    if (u["user"]["token"]) token_ = u["user"]["token"].as<std::string>();
  }
}

void Sim::stop() {
  proc_->kill();
  // Waits for the exit, so that the port is given up before restart() asks for it.
  proc_->wait();
}

void Sim::restart() {
  auto args = args_;
  args.push_back("--port");
  args.push_back(url_.substr(url_.rfind(':') + 1));
  launch(std::move(args));
}

std::string mergedKubeconfig(const Sim& a, const Sim& b) {
  YAML::Node cfg = YAML::LoadFile(a.kubeconfig());
  YAML::Node other = YAML::LoadFile(b.kubeconfig());
  // Assigning a YAML node shares its data, so Clone is what makes the renamed entry independent.
  // The current context is not touched, so a's stays selected.
  YAML::Node cluster = YAML::Clone(other["clusters"][0]);
  cluster["name"] = "kubesim-b";
  cfg["clusters"].push_back(cluster);
  YAML::Node user;
  for (const auto& u : other["users"]) {
    if (u["name"].as<std::string>() == "sim-token") user = YAML::Clone(u);
  }
  user["name"] = "b-token";
  cfg["users"].push_back(user);
  YAML::Node ctx;
  ctx["name"] = "other";
  ctx["context"]["cluster"] = "kubesim-b";
  ctx["context"]["user"] = "b-token";
  cfg["contexts"].push_back(ctx);
  cfg["preferences"]["keep-me"] = "yes";
  YAML::Emitter out;
  out << cfg;
  return out.c_str();
}

HttpResult Sim::admin(const std::string& method, const std::string& path,
                      const std::string& body) {
  return httpRequest(method, url_ + path, body, {{"Content-Type", "application/json"}});
}

HttpResult Sim::api(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& contentType) {
  std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer " + token_}};
  // Without a content type, libcurl labels a request that has a body as a URL-encoded form.
  if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
  return httpRequest(method, url_ + path, body, h);
}

void Sim::fault(const std::string& path, int status, int delayMs, const std::string& method,
                const std::string& message) {
  // The texts go into the JSON unescaped, so path, method and message must not contain quotes or
  // backslashes. A refused fault throws, so that a test cannot go on without it.
  std::string body = "{\"path\":\"" + path + "\",\"method\":\"" + method +
                     "\",\"status\":" + std::to_string(status) +
                     ",\"delayMs\":" + std::to_string(delayMs) + ",\"message\":\"" + message +
                     "\"}";
  auto r = admin("POST", "/_sim/faults", body);
  if (r.status != 200 && r.status != 201) {
    throw std::runtime_error("kubesim fault: " + std::to_string(r.status) + " " + r.body + r.error);
  }
}

void Sim::clearFaults() { admin("DELETE", "/_sim/faults"); }

App::App(const std::string& kubeconfig, Options opts) {
  port_ = freePort();
  base_ = "http://127.0.0.1:" + std::to_string(port_);
  std::vector<std::string> args;
  if (!kubeconfig.empty()) {
    args.push_back("-kubeconfig");
    args.push_back(kubeconfig);
  }
  args.push_back("-addr");
  args.push_back("127.0.0.1:" + std::to_string(port_));
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  Process::Options po;
  po.env = opts.env;
  po.unsetEnv = opts.unsetEnv;
  po.cwd = opts.cwd;
  proc_ = std::make_unique<Process>(appBinary(), args, po);
  if (!proc_->waitForLine("brackenfold listening on ", 30s)) {
    throw std::runtime_error("brackenfold did not start: " + proc_->err());
  }
  // The banner comes before the listener opens; wait until it answers.
  for (int i = 0; i < 200; ++i) {
    auto r = httpRequest("GET", base_ + "/__ready_probe__", {}, {}, 2s);
    // Any status counts as an answer, even a 404 for this path; 0 means the request failed. The
    // wait below is both the 10 ms pause between tries and the check for an early exit, and even
    // exit code 0 breaks the loop, because the optional then holds a value.
    if (r.status != 0) return;
    if (proc_->wait(10ms)) break;
  }
  throw std::runtime_error("brackenfold does not answer: " + proc_->err());
}

bf::json::Value parsed(const HttpResult& r) {
  auto v = bf::json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  // EXPECT lets the function go on to return a value, so the caller's checks still run on a null
  // one.
  return v.ok() ? *v : bf::json::Value();
}

std::string errorOf(const HttpResult& r) { return parsed(r)["error"].asString(); }

}  // namespace bft
