// brackenfold-history: the usage-history service the dashboard's sampler posts to and
// its right-sizing report reads from. One SQLite file, bearer-token access.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/seed.h"
#include "history/service.h"
#include "history/store.h"
#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/http/head_check.h"
#include "platform/http/http.h"
#include "platform/http/senders.h"

namespace {

using namespace bf;

// Goes to stdout when help is asked for, and is appended to the error for a stray argument or an
// unknown flag.
constexpr const char* kUsage =
    "Usage:\n"
    "  brackenfold-history [flags]            serve the usage history\n"
    "  brackenfold-history seed [flags]       write made-up past samples from a profile\n"
    "\n"
    "Serve flags:\n"
    "  -addr host:port      listen address (default 127.0.0.1:8089)\n"
    "  -db path             database file (default $XDG_STATE_HOME/brackenfold/history.db,\n"
    "                       else ~/.local/state/brackenfold/history.db)\n"
    "  -retention duration  how long samples are kept (default 336h, 14 days)\n"
    "  -token-file path     file holding the bearer token (else $BRACKENFOLD_TOKEN)\n"
    "  -open                serve without a token (loopback addresses only)\n"
    "  -allow-host name     a Host name served besides the loopback ones (repeatable,\n"
    "                       or names joined by commas)\n"
    "\n"
    "Seed flags:\n"
    "  -db path             database file (as above)\n"
    "  -profile path        usage profile (JSON, see README)\n"
    "  -hours n             hours of history to write, ending now (default 7)\n"
    "  -interval duration   time between two passes (default 30s)\n";

// Leaves through std::exit, so the callers' locals are not destroyed and no caller needs a path
// for going on after a failure. Code 2 goes with misuse such as an unknown flag; the default is 1.
[[noreturn]] void die(const std::string& text, int code = 1) {
  std::fprintf(stderr, "brackenfold-history: %s\n", text.c_str());
  std::exit(code);
}

// -name value, -name=value, --name; "-open" is the one flag without a value.
std::map<std::string, std::string> parseArgs(const std::vector<std::string>& args,
                                             const std::vector<std::string>& known) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Refuses a lone "-" as well, and makes sure that a[1] exists below.
    if (a.size() < 2 || a[0] != '-') die("unexpected argument " + quoteGo(a) + "\n" + kUsage, 2);
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so a value may contain more of them: -db=/a=b gives "db" and
    // "/a=b".
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    }
    bool ok = false;
    for (const auto& k : known) ok = ok || k == a;
    if (!ok) die("flag provided but not defined: -" + a + "\n" + kUsage, 2);
    // Never takes the next argument, so in "-open -addr x" the -addr is still read as a flag.
    if (a == "open") {
      out[a] = hasValue ? value : "true";
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) die("flag needs an argument: -" + a, 2);
      // The next argument is taken as it is, even when it begins with a dash.
      value = args[++i];
    }
    // Repeats are joined by commas for splitNames to take apart; for other flags the last value
    // wins.
    if (a == "allow-host" && out.count(a)) {
      out[a] += "," + value;
      continue;
    }
    out[a] = value;
  }
  return out;
}

std::string defaultDbPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string dir;
  // An empty XDG_STATE_HOME counts as unset.
  if (state && *state) {
    dir = std::string(state) + "/brackenfold";
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) die("no -db given and no HOME to put the database under");
    dir = std::string(home) + "/.local/state/brackenfold";
  }
  return dir + "/history.db";
}

void ensureParent(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "history.db" has no directory to create.
  if (parent.empty()) return;
  std::error_code ec;
  // With the error_code form a failure does not throw, and a directory that already exists is no
  // error.
  std::filesystem::create_directories(parent, ec);
  if (ec) die("cannot create " + parent.string() + ": " + ec.message());
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Nanos durationFlag(const std::map<std::string, std::string>& f, const char* name, Nanos def) {
  auto it = f.find(name);
  if (it == f.end()) return def;
  auto d = parseDuration(it->second);
  // Zero is refused too: as an interval it would be a divisor in seed, and as a retention it would
  // move the pruning limit up to the present.
  if (!d.ok() || d->count() <= 0) die("-" + std::string(name) + ": want a positive duration");
  return *d;
}

std::vector<std::string> splitNames(const std::string& list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    // Blanks are trimmed and empty parts dropped, so "a, b,," gives a and b. After a trailing
    // comma pos equals the size, where substr still works and yields an empty text.
    std::string name(trimSpace(list.substr(pos, comma == std::string::npos ? comma : comma - pos)));
    if (!name.empty()) out.push_back(name);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::unique_ptr<history::Store> openStore(const std::map<std::string, std::string>& f) {
  // Must come before the directory and the database are created, since it affects only what is
  // made afterwards.
  umask(077);  // the database and its WAL files are the operator's alone
  std::string path = f.count("db") ? f.at("db") : defaultDbPath();
  ensureParent(path);
  auto store = history::Store::open(path);
  if (!store.ok()) die(store.error().text);
  return std::move(*store);
}

int seed(const std::vector<std::string>& args) {
  auto f = parseArgs(args, {"db", "profile", "hours", "interval"});
  if (!f.count("profile")) die("seed needs -profile", 2);
  auto profile = history::decodeProfile(readAll(f["profile"]));
  if (!profile.ok()) die(profile.error().text);
  double hours = 7;
  if (f.count("hours")) {
    char* end = nullptr;
    hours = std::strtod(f["hours"].c_str(), &end);
    // *end catches trailing text such as "7h", and !(hours > 0) also refuses NaN, which hours <= 0
    // would let through. The upper limit of 8784 hours keeps the number of passes bounded.
    if (!end || *end || !(hours > 0) || hours > 24 * 366) die("-hours: want a positive number");
  }
  const int64_t interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(durationFlag(f, "interval", std::chrono::seconds(30)))
          .count();
  // A positive duration below a millisecond, such as 500us, is cut to 0 by the cast and would be a
  // divisor below.
  if (interval <= 0) die("-interval: want at least 1ms");
  // Opened only after the flags and the profile have been checked, so a wrong call creates no
  // database.
  auto store = openStore(f);
  // Read once, so that the passes are spaced evenly however long the writing takes.
  const int64_t now = nowUnixNanos() / 1'000'000;
  // The + 1 counts both ends: 7 hours at 30s are 25,200,000 / 30,000 = 840 steps, hence 841
  // passes.
  const auto passes = static_cast<int64_t>(hours * 3'600'000 / static_cast<double>(interval)) + 1;
  int64_t written = 0;
  for (int64_t p = 0; p < passes; ++p) {
    auto samples = history::seedPass(*profile, p, passes, interval);
    // Time runs forwards: with 841 passes, pass 0 lies 840 intervals back and the last one falls
    // exactly on `now`.
    if (auto st = store->ingest(samples, now - (passes - 1 - p) * interval); !st) {
      die(st.error().text);
    }
    written += static_cast<int64_t>(samples.size());
  }
  // The span shown is the one from first to last pass, which is shorter than -hours when the
  // interval does not divide it evenly.
  std::printf("seeded %lld samples of %zu workloads over %s into %s\n",
              static_cast<long long>(written), profile->size(),
              formatDuration(std::chrono::milliseconds((passes - 1) * interval)).c_str(),
              store->path().c_str());
  return 0;
}

int serve(const std::vector<std::string>& args) {
  auto f = parseArgs(args, {"addr", "db", "retention", "token-file", "open", "allow-host"});
  const std::string addr = f.count("addr") ? f["addr"] : "127.0.0.1:8089";
  const Nanos retention = durationFlag(f, "retention", std::chrono::hours(24 * 14));
  std::string token;
  // The file wins over the environment variable. Its text is trimmed because a trailing newline
  // would otherwise become part of the token.
  if (f.count("token-file")) {
    token = std::string(trimSpace(readAll(f["token-file"])));
    if (token.empty()) die("the token file " + f["token-file"] + " is empty");
  } else if (const char* t = std::getenv("BRACKENFOLD_TOKEN")) {
    token = t;
  }
  // "-open=false" is the same as leaving the flag out; any other value turns it on. When a token
  // is given as well, the token stays in use.
  const bool open = f.count("open") && f["open"] != "false";
  if (token.empty() && !open) {
    die("no token: set BRACKENFOLD_TOKEN or -token-file (or -open to serve without one on "
        "loopback)");
  }
  std::vector<std::string> allowHosts;
  if (f.count("allow-host")) {
    for (const auto& name : splitNames(f["allow-host"])) {
      // Checking here lets the later loop dereference hostName's result without a test, and stops
      // a bad name before the database is opened.
      if (!http::hostName(name)) die("-allow-host: " + quoteGo(name) + " is not a host name", 2);
      allowHosts.push_back(name);
    }
  }

  // Loopback is what the address resolves to, not how it is spelled ("127.evil" is a name).
  auto loopback = http::listensOnLoopback(addr);
  if (!loopback.ok()) die("listen " + addr + ": " + loopback.error().text);
  // An empty token gets this far only with -open, so this is where serving without one is held to
  // loopback.
  if (token.empty() && !*loopback) die("-open serves only on a loopback address");

  auto store = openStore(f);
  history::ServiceOptions opts;
  opts.token = token;
  opts.retentionMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(retention).count();

  // Pruning: at start and then every ten minutes.
  std::thread([s = store.get(), keep = opts.retentionMillis] {
    // The store belongs to serve, which ends through die; std::exit does not destroy locals, so
    // this detached thread's pointer stays valid.
    for (;;) {
      (void)s->prune(nowUnixNanos() / 1'000'000 - keep);
      // A failed pruning is not reported; the next round tries again with a limit worked out from
      // the new time.
      std::this_thread::sleep_for(std::chrono::minutes(10));
    }
  }).detach();

  // Host names: the loopback ones and -allow-host's; beyond loopback without names any
  // Host, as the token is asked of every request there.
  for (const auto& name : allowHosts) opts.senders.allowHosts.push_back(*http::hostName(name));
  opts.senders.anyHost = !*loopback && allowHosts.empty();

  http::ServerOptions so;
  so.maxBodyBytes = history::kMaxIngestBytes;
  http::Server server(
      http::withHeadCheck(history::serviceHandler(*store, opts), history::serviceHeadCheck(opts)),
      so);
  Status st = server.listen(addr);
  if (!st.ok()) die("listen " + addr + ": " + st.error().text);
  // The port is asked of the server after listen, because port 0 in the flag lets the system
  // choose one. rfind keeps the colons of an IPv6 host such as [::1] intact.
  std::string shown = addr.substr(0, addr.rfind(':')) + ":" + std::to_string(server.port());
  std::printf("brackenfold-history listening on http://%s (db %s, retention %s%s)\n",
              shown.c_str(), store->path().c_str(), formatDuration(retention).c_str(),
              token.empty() ? ", open" : "");
  // Into a pipe or file stdout is buffered, and the line would sit there while serve blocks.
  std::fflush(stdout);
  st = server.serve();
  // Any return from serve counts as a failure, so the process exits with 1 even without an error
  // text.
  die("serve: " + (st.ok() ? std::string("server closed") : st.error().text));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "seed" is recognised only as the first argument; everything else, including no arguments at
  // all, goes to serve.
  if (!args.empty() && args.front() == "seed") {
    args.erase(args.begin());
    return seed(args);
  }
  return serve(args);
}
