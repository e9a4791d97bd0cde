/*
 * Follows a port forward from request body to removal: decoding and checking the input, building
 * the kubectl arguments, waiting for the local port, and the table that holds the running
 * processes. The table tests start real children such as sleep, true and small sh scripts in place
 * of kubectl. Exits are noticed by watchers in the background, so these tests poll for the table's
 * state instead of expecting it at once. An entry normally leaves when its process ends; if its
 * stderr reported a forwarding failure, it stays without a process handle until it is stopped or
 * pushed out by newer failures.
 */
#include "pods/port_forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/kubectl.h"

namespace bf::pods {
namespace {

// Input is judged in two stages. decodePfStart fails only on wrong JSON types, and checkPfStart
// then returns a message for values that are missing or out of range, or an empty string when all
// is well.
TEST(PortForward, StartBodyChecks) {
  struct Case {
    std::string body;
    std::string err;  // "" when accepted
  };
  // Absent fields decode to empty or zero, so a null body, a missing pod and a podPort of 0 share
  // the "required" message. An absent localPort is accepted, since 0 asks for a free one. The
  // largest 64-bit integer still decodes and is then refused by the range check, so the number
  // must not be narrowed before it is checked.
  const Case cases[] = {
      {R"({"namespace":"default","pod":"web-1","podPort":80})", ""},
      {R"({"namespace":"default","pod":"web-1","podPort":80,"localPort":8080,"x":1})", ""},
      {R"({"namespace":"default","pod":"web-1","podPort":0})", kPfRequired},
      {R"({"namespace":"default","podPort":80})", kPfRequired},
      {R"({"pod":"web-1","podPort":80})", kPfRequired},
      {R"(null)", kPfRequired},
      {R"({"namespace":"default","pod":"--address=0.0.0.0","podPort":80})",
       "invalid pod name \"--address=0.0.0.0\": must not begin with \"-\""},
      {R"({"namespace":"d","pod":"p","podPort":65535,"localPort":65535})", ""},
      {R"({"namespace":"d","pod":"p","podPort":80,"localPort":1})", ""},
      {R"({"namespace":"d","pod":"p","podPort":65536})", "podPort must be between 1 and 65535"},
      {R"({"namespace":"d","pod":"p","podPort":9223372036854775807})",
       "podPort must be between 1 and 65535"},
      {R"({"namespace":"d","pod":"p","podPort":80,"localPort":99999})",
       "localPort must be between 1 and 65535, or 0 to pick a free one"},
      {R"({"namespace":"d","pod":"p","podPort":80,"localPort":-1})",
       "localPort must be between 1 and 65535, or 0 to pick a free one"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.body);
    ASSERT_TRUE(v.ok()) << c.body;
    auto s = decodePfStart(*v);
    // Bodies that are refused later must still decode, otherwise the user would get a decoding
    // error in place of the specific message.
    ASSERT_TRUE(s.ok()) << c.body;
    EXPECT_EQ(checkPfStart(*s), c.err) << c.body;
  }
  // Numbers in quotes, fractions, a numeric namespace and a top-level array are type errors. A
  // top-level array is refused although null is taken as an empty request.
  for (const char* bad : {R"({"namespace":"d","pod":"p","podPort":"80"})",
                          R"({"namespace":"d","pod":"p","podPort":80.5})",
                          R"({"namespace":1,"pod":"p","podPort":80})", R"([1])"}) {
    auto v = json::parse(bad);
    ASSERT_TRUE(v.ok()) << bad;
    EXPECT_FALSE(decodePfStart(*v).ok()) << bad;
  }
}

TEST(PortForward, ArgumentsAndId) {
  // The function takes the pod port before the local port, but kubectl wants local:remote, so 80
  // and 8080 come out as "8080:80". The address is pinned to loopback so that the forward is
  // reachable from this machine only.
  EXPECT_EQ(core::portForwardArgs("shop", "web-1", 80, 8080),
            (std::vector<std::string>{"port-forward", "--address", "127.0.0.1", "-n", "shop",
                                      "web-1", "8080:80"}));
  EXPECT_EQ(pfId(1714560000123456789, 40123), "pf-1714560000123456789-40123");
}

TEST(PortForward, LocalTimeStamps) {
  const char* old = getenv("TZ");
  // Copied before the first setenv, because changing the variable can invalidate the pointer that
  // getenv returned.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::string want;
  };
  // The instant is 10:00 UTC on 1 May 2024. Berlin is two hours ahead in summer, giving
  // 12:00+02:00. St John's is two and a half hours behind, giving 07:30-02:30, which checks that
  // the minutes of a negative offset come out right. UTC is written as Z, not +00:00.
  const Case cases[] = {
      {"UTC", "2024-05-01T10:00:00Z"},
      {"Europe/Berlin", "2024-05-01T12:00:00+02:00"},
      {"America/St_Johns", "2024-05-01T07:30:00-02:30"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // The C library rereads TZ here; the local time conversion is not obliged to notice a changed
    // variable by itself.
    tzset();
    EXPECT_EQ(localRFC3339(1714557600), c.want) << c.tz;
  }
  // TZ belongs to the whole process, so later tests would see the last zone if it were not put
  // back. An unset variable has to become unset again, since an empty one is a different setting.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PortForward, ListOldestFirst) {
  auto entry = [](std::string id, std::string started) {
    auto e = std::make_shared<PfEntry>();
    e->ID = std::move(id);
    e->Namespace = "default";
    e->Pod = "web-1";
    e->PodPort = 80;
    e->LocalPort = 8080;
    e->Started = std::move(started);
    return e;
  };
  // No forwards must give an empty array, not null.
  EXPECT_EQ(encodePfList({}), "[]");
  auto got =
      encodePfList({entry("pf-3", "2024-05-01T10:00:03Z"), entry("pf-1", "2024-05-01T10:00:01Z"),
                    entry("pf-2", "2024-05-01T10:00:02Z")});
  // The ids in the order they were written.
  std::string order;
  // The searched key with its quotes and colon is six characters long, so at + 6 is the start of
  // the value. Taking four characters works because each id here has exactly four.
  for (size_t at = got.find("\"id\":\""); at != std::string::npos;
       at = got.find("\"id\":\"", at + 1)) {
    order += got.substr(at + 6, 4) + " ";
  }
  EXPECT_EQ(order, "pf-1 pf-2 pf-3 ");
  // Pins the key names and their order, and shows that an entry without a failure has no "error"
  // key.
  EXPECT_EQ(encodePfList({entry("pf-1", "2024-05-01T10:00:01Z")}),
            R"([{"id":"pf-1","namespace":"default","pod":"web-1","podPort":80,"localPort":8080,)"
            R"("started":"2024-05-01T10:00:01Z"}])");
}

// The start answer waits for the local port: a listener that comes late is waited for,
// a forward that ended or a deadline stops the wait.
TEST(PortForward, WaitsUntilTheLocalPortAccepts) {
  // freePort hands back a number without holding the port, so the thread below can bind it later.
  auto p = core::freePort();
  ASSERT_TRUE(p.ok()) << p.error().text;
  const int port = *p;
  int lfd = -1;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
  });
  // Taken after the thread has started, so part of its 300 ms may already be gone; the lower bound
  // is therefore 250 ms.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntilAccepting(port, [] { return false; }, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  // The join must come before the close: the thread writes lfd, and only after the join is it
  // certain to be set and free to read.
  late.join();
  ::close(lfd);

  auto q = core::freePort();
  ASSERT_TRUE(q.ok());
  int asked = 0;
  // Nothing listens on this port, so the callback ends the wait. It says "ended" on the third
  // call, and the exact count shows that it is not asked again after that.
  EXPECT_FALSE(waitUntilAccepting(*q, [&] { return ++asked >= 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(asked, 3);
  const auto t1 = std::chrono::steady_clock::now();
  // Now the callback never ends the wait and only the 200 ms deadline can. The bound of five
  // seconds is loose so that a slow machine does not fail the test.
  EXPECT_FALSE(waitUntilAccepting(*q, [] { return false; }, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
}

TEST(PortForward, FreePortIsBindable) {
  auto p = core::freePort();
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_GT(*p, 0);
  EXPECT_LT(*p, 65536);
}

}  // namespace
}  // namespace bf::pods

namespace bf::pods {
namespace {

// Takes the program first and its arguments after it, so argv must not be empty. A failed start is
// recorded as a test failure and gives a null handle, and the calling test carries on.
std::shared_ptr<proc::Child> spawnOrDie(const std::vector<std::string>& argv) {
  auto c = proc::spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  EXPECT_TRUE(c.ok()) << c.error().text;
  return c.ok() ? *c : nullptr;
}

// Only the id and the process differ between entries. Started and Error stay at their defaults.
PfEntry entryFor(std::string id, std::shared_ptr<proc::Child> cmd) {
  PfEntry e;
  e.ID = std::move(id);
  e.Namespace = "default";
  e.Pod = "web-1";
  e.PodPort = 80;
  e.LocalPort = 8080;
  e.cmd = std::move(cmd);
  return e;
}

// Checks at once, then every 10 ms for about five seconds, and once more at the end. The condition
// runs many times, so it must be cheap and repeatable.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(PortForwards, StopKillsAndAnExitRemovesTheEntry) {
  PortForwards table;
  // The test keeps its own handle, so it can still watch the process after the entry has left the
  // table.
  auto sleeper = spawnOrDie({"sleep", "30"});
  table.add(entryFor("pf-a", sleeper));
  table.add(entryFor("pf-b", spawnOrDie({"true"})));
  // The process that ends by itself leaves the table through its watcher.
  EXPECT_TRUE(waitUntil([&] { return table.list().size() == 1; }));
  // Fatal, because front() on the next line needs a non-empty list and the wait above only records
  // a failure.
  ASSERT_EQ(table.list().size(), 1u);
  EXPECT_EQ(table.list().front()->ID, "pf-a");

  // The entry is gone as soon as stop returns it, but the process may take a moment to die, which
  // is why its exit is polled. Stopping the same id again, or an unknown one, returns null.
  auto stopped = table.stop("pf-a");
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(table.list().empty());
  EXPECT_TRUE(waitUntil([&] { return sleeper->exited(); }));
  EXPECT_EQ(table.stop("pf-a"), nullptr);
  EXPECT_EQ(table.stop("pf-unknown"), nullptr);
}

TEST(PortForwards, TheTableEndsItsProcessesAndJoinsItsWatchers) {
  // Declared outside the block so that the handle outlives the table and can be asked about the
  // exit afterwards.
  std::shared_ptr<proc::Child> sleeper;
  {
    PortForwards table;
    sleeper = spawnOrDie({"sleep", "30"});
    table.add(entryFor("pf-a", sleeper));
    // Many short-lived forwards: their finished watchers are joined as new ones start.
    for (int i = 0; i < 20; ++i) table.add(entryFor("pf-t" + std::to_string(i), spawnOrDie({"true"})));
    EXPECT_TRUE(waitUntil([&] { return table.list().size() == 1; }));
  }
  // Destroying the table returned, so every watcher was joined: the sleeper is gone.
  EXPECT_TRUE(sleeper->exited());
}

// kubectl's own lines, as 1.32 writes them: the forwarding failure is found in its log
// line and unwrapped; other lines are no failure of a connection.
TEST(PortForward, ForwardFailureFromKubectlLines) {
  struct Case {
    std::string line, want;
  };
  // In the first form the message sits inside err="..."; its escaped quotes become plain ones and
  // the logger field after it is dropped. In the plain form everything up to the bracket is cut
  // off. Other errors, progress lines and empty lines give an empty string.
  const std::vector<Case> cases = {
      {R"(E0501 10:00:00.000000   4242 portforward.go:424] "Unhandled Error" err="an error occurred forwarding 8080 -> 80: error forwarding port 80 to pod web-1, uid : failed to connect to localhost:80 inside namespace \"shop\", IPv4: connection refused" logger="UnhandledError")",
       R"(an error occurred forwarding 8080 -> 80: error forwarding port 80 to pod web-1, uid : failed to connect to localhost:80 inside namespace "shop", IPv4: connection refused)"},
      // Older clients print it plainly.
      {"E0501 10:00:00.000000 1 portforward.go:409] an error occurred forwarding 5000 -> 5000: "
       "error forwarding port 5000 to pod x, uid : exit status 1: 2024/05/01 socat: Connection "
       "refused",
       "an error occurred forwarding 5000 -> 5000: error forwarding port 5000 to pod x, uid : exit "
       "status 1: 2024/05/01 socat: Connection refused"},
      {"error: lost connection to pod", ""},
      {"error: pods \"nope\" not found", ""},
      {"Forwarding from 127.0.0.1:8080 -> 80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(forwardFailure(c.line), c.want) << c.line;
  // A runaway message is cut, not kept whole.
  const std::string longLine = "an error occurred forwarding 1 -> 2: " + std::string(5000, 'x');
  // The input is 5037 bytes long, a prefix of 37 and then 5000 letters, and must come back as at
  // most 410.
  EXPECT_LE(forwardFailure(longLine).size(), 410u);
}

// A forward whose connection failed stays listed with kubectl's reason after kubectl
// ends, until stopped; one that ends for another reason leaves as before.
TEST(PortForwards, AFailedForwardStaysWithItsReason) {
  proc::RunOptions errs;
  // The reason is read from the child's stderr, so without capture there would be no text to keep.
  errs.captureErr = true;
  auto kubectlLike = [&](const std::string& script) {
    auto c = proc::spawn("sh", {"-c", script}, errs);
    EXPECT_TRUE(c.ok()) << c.error().text;
    return c.ok() ? *c : nullptr;
  };
  PortForwards table;
  // The failure is followed by a second stderr line that is no forwarding failure. The first must
  // still be the one kept.
  table.add(entryFor(
      "pf-1-8080",
      kubectlLike(
          "echo 'Forwarding from 127.0.0.1:8080 -> 80'; "
          "echo 'E0501 1 portforward.go:424] \"Unhandled Error\" err=\"an error occurred "
          "forwarding 8080 -> 80: failed to connect to localhost:80: connection refused\"' >&2; "
          "echo 'error: lost connection to pod' >&2; exit 1")));
  table.add(
      entryFor("pf-2-8081", kubectlLike("echo 'error: pods \"nope\" not found' >&2; exit 1")));
  // Waits for two exits at once: the "not found" forward has to disappear, and the failed one has
  // to lose its process handle, which shows that its end was handled.
  ASSERT_TRUE(waitUntil([&] {
    auto l = table.list();
    return l.size() == 1 && !l.front()->cmd;
  }));
  auto kept = table.list().front();
  EXPECT_EQ(kept->ID, "pf-1-8080");
  EXPECT_EQ(kept->Error,
            "an error occurred forwarding 8080 -> 80: failed to connect to localhost:80: "
            "connection refused");
  EXPECT_NE(
      encodePfList(table.list()).find(R"("error":"an error occurred forwarding 8080 -\u003e 80)"),
      std::string::npos)
      << encodePfList(table.list());
  // Stopping must also work for an entry that no longer has a process.
  EXPECT_NE(table.stop("pf-1-8080"), nullptr);
  EXPECT_TRUE(table.list().empty());

  // Only the newest failures are kept.
  for (size_t i = 0; i < kMaxFailedForwards + 3; ++i) {
    table.add(entryFor("pf-" + std::to_string(100 + i) + "-1",
                       kubectlLike("echo 'an error occurred forwarding 1 -> 2: refused' >&2")));
  }
  // Both conditions are needed: the list can be longer while children still run, and the check for
  // missing handles alone would also hold for an empty list.
  ASSERT_TRUE(waitUntil([&] {
    auto l = table.list();
    return std::all_of(l.begin(), l.end(), [](const auto& e) { return !e->cmd; }) &&
           l.size() == kMaxFailedForwards;
  })) << table.list().size();
  for (const auto& e : table.list()) EXPECT_GE(e->ID, "pf-103-1") << e->ID;
}
}  // namespace
}  // namespace bf::pods
