// Port forwards on the real binary, with a recorder standing in for kubectl: what it is
// started with, the table's life cycle, and the refusals that start nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json/value.h"
#include "stand-ins/recorder.h"
#include "support/harness.h"

using namespace bft;

namespace {

// Signal 0 delivers nothing and only checks that the process can be signalled. The pid > 0 test is
// needed because kill() takes zero and negative values as process groups. A child that has ended
// but was not yet waited for still counts as alive, so a test waiting for false also needs the
// parent to collect it.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// `text` has the form of `shape`: 'd' stands for a digit, '~' for '+' or '-', anything
// else for itself.
bool hasShape(std::string_view text, std::string_view shape) {
  // Both texts are read with the same index below, so their lengths must agree first.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values. A literal "d" or
    // "~" cannot be asked for in a shape.
    char t = text[i], c = shape[i];
    bool ok = c == 'd'   ? std::isdigit(static_cast<unsigned char>(t)) != 0
              : c == '~' ? t == '+' || t == '-'
                         : t == c;
    if (!ok) return false;
  }
  return true;
}

// "pf-<at least 18 digits>-<local port>".
bool isForwardId(std::string_view id, int64_t local) {
  // The minimum length is "pf-", one "-" and the port. It keeps the substr calls in range and
  // leaves rest with at least one character, so rest.back() is valid.
  const std::string port = std::to_string(local);
  if (id.size() < 4 + port.size() || id.substr(0, 3) != "pf-" ||
      id.substr(id.size() - port.size()) != port)
    return false;
  // For local port 8080 and the id "pf-123456789012345678-8080" this leaves "123456789012345678-".
  // Taking the port off the end first means the digits need no fixed length.
  std::string_view rest = id.substr(3, id.size() - 3 - port.size());  // "<digits>-"
  if (rest.back() != '-') return false;
  std::string_view digits = rest.substr(0, rest.size() - 1);
  return digits.size() >= 18 && hasShape(digits, std::string(digits.size(), 'd'));
}

// An RFC 3339 time to the second, in UTC ("Z") or with an offset.
bool isTimestamp(std::string_view t) {
  return hasShape(t, "dddd-dd-ddTdd:dd:ddZ") || hasShape(t, "dddd-dd-ddTdd:dd:dd~dd:dd");
}

// Polls until `pred` holds or a few seconds pass.
template <typename F>
bool eventually(F pred) {
  // Up to 100 tries 50 ms apart, about 5 seconds, then one last try whose result counts. pred may
  // run many times, so it must be harmless to repeat.
  for (int i = 0; i < 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Everything here belongs to a single test, so each one starts with an empty forward table and an
// empty recorder. Members are destroyed in reverse order, so the app goes first, while the
// simulator and the recorder's directory still exist.
class PortForward : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Sim>("basic.yaml");
    App::Options o;
    // An inherited KUBECONFIG is replaced, not followed by a second one.
    o.env = {{"HOME", home_.path()},
             {"PATH", rec_.path()},
             {"KUBECONFIG", "/nonexistent/other-cluster.yaml"}};
    app_ = std::make_unique<App>(sim_->kubeconfig(), o);
  }
  // Returns the ids in the order the app lists them, so it serves both the order check and the
  // checks for an empty table. The status check is not fatal because ASSERT cannot be used in a
  // function that returns a value.
  std::vector<std::string> listIds() {
    std::vector<std::string> ids;
    auto r = app_->get("/api/portforward");
    EXPECT_EQ(r.status, 200);
    auto list = parsed(r);
    for (const auto& e : list.asArray()) ids.push_back(e["id"].asString());
    return ids;
  }
  Recorder rec_;
  TempDir home_;
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<App> app_;
};

// Without localPort in the body the app picks a port itself. The test then needs the answer to
// learn it, and checks that the id, the record and kubectl's arguments all carry the same one.
TEST_F(PortForward, StartWithChosenPort) {
  auto r = app_->post("/api/portforward", R"({"namespace":"shop","pod":"db-0","podPort":5432})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto e = parsed(r);
  int64_t local = e["localPort"].asInt();
  EXPECT_GT(local, 0);
  EXPECT_TRUE(isForwardId(e["id"].asString(), local)) << e["id"].asString();
  EXPECT_TRUE(isTimestamp(e["started"].asString())) << e["started"].asString();
  // Members in record order.
  EXPECT_EQ(r.body.rfind("{\"id\":", 0), 0u);
  EXPECT_NE(r.body.find("\"namespace\":\"shop\",\"pod\":\"db-0\",\"podPort\":5432,\"localPort\":"),
            std::string::npos);

  // The answer may arrive before the recorder has noted its start, so the test polls. It is fatal
  // because the first start is read next.
  ASSERT_TRUE(eventually([&] { return rec_.starts().size() == 1; }));
  auto s = rec_.starts()[0];
  EXPECT_EQ(s.args, (std::vector<std::string>{"port-forward", "--address", "127.0.0.1", "-n",
                                              "shop", "db-0", std::to_string(local) + ":5432"}));
  ASSERT_FALSE(s.env.empty());
  // Together with the count below, this shows that the inherited KUBECONFIG was replaced: there is
  // exactly one such entry, and it names the simulator's file.
  EXPECT_EQ(s.env.back(), "KUBECONFIG=" + sim_->kubeconfig());
  EXPECT_EQ(std::count_if(s.env.begin(), s.env.end(),
                          [](const std::string& l) { return l.rfind("KUBECONFIG=", 0) == 0; }),
            1);
  EXPECT_EQ(listIds(), std::vector<std::string>{e["id"].asString()});
}

TEST_F(PortForward, StartWithGivenPortAndStopTwice) {
  auto r = app_->post("/api/portforward",
                      R"({"namespace":"default","pod":"web-1","podPort":80,"localPort":8080})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto id = parsed(r)["id"].asString();
  // "-8080" is five characters long: the id ends in the local port that was asked for, not in the
  // pod's port 80.
  EXPECT_EQ(id.substr(id.size() - 5), "-8080");
  ASSERT_TRUE(eventually([&] { return rec_.starts().size() == 1; }));
  auto s = rec_.starts()[0];
  EXPECT_EQ(s.args.back(), "8080:80");
  // Checked before the stop, so that the process being gone afterwards can be put down to the
  // stop.
  EXPECT_TRUE(alive(s.pid));

  auto stop = app_->del("/api/portforward/" + id);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"id\":\"" + id + "\",\"status\":\"stopped\"}\n");
  // Polled, since the process may need a moment to end after the answer has been sent.
  EXPECT_TRUE(eventually([&] { return !alive(s.pid); })) << "the process is killed";
  EXPECT_TRUE(listIds().empty());
  // Stopping removes the entry, so a second stop finds nothing and gets 404.
  auto again = app_->del("/api/portforward/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(parsed(again)["error"].asString(), "not found");
}

TEST_F(PortForward, AtMost64RunAtOnceEvenWhenAskedTogether) {
  // Sized before the threads start, so each writes to an element of its own and the vector never
  // moves. No lock is needed, and the results are read only after all the joins.
  std::vector<HttpResult> answers(70);
  std::vector<std::thread> posts;
  for (size_t i = 0; i < answers.size(); ++i) {
    posts.emplace_back([&, i] {
      answers[i] = app_->post("/api/portforward",
                              R"({"namespace":"default","pod":"web-1","podPort":80})");
    });
  }
  for (auto& t : posts) t.join();
  std::vector<std::string> ids;
  int refused = 0;
  for (const auto& a : answers) {
    // Which requests lose depends on how the threads run, so the test counts outcomes and does not
    // look at positions: 64 accepted and 6 refused make up the 70. If the limit were checked apart
    // from taking a place, requests arriving together could exceed it.
    if (a.status == 200) {
      ids.push_back(parsed(a)["id"].asString());
    } else {
      EXPECT_EQ(a.status, 429) << a.body;
      EXPECT_EQ(parsed(a)["error"].asString(),
                "too many port forwards: 64 are running; stop one first");
      ++refused;
    }
  }
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(refused, 6);
  // The refused requests must not have started a process either, so the recorder sees 64 starts
  // and not 70.
  EXPECT_TRUE(eventually([&] { return rec_.starts().size() == 64; })) << rec_.starts().size();
  // A stopped one makes room again.
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(app_->del("/api/portforward/" + ids.back()).status, 200);
  ids.pop_back();
  auto more = app_->post("/api/portforward", R"({"namespace":"default","pod":"web-1","podPort":80})");
  EXPECT_EQ(more.status, 200) << more.body;
  if (more.status == 200) ids.push_back(parsed(more)["id"].asString());
  // Ends the remaining forwards so that their processes do not outlive the test.
  for (const auto& id : ids) app_->del("/api/portforward/" + id);
}

TEST_F(PortForward, ExitedForwardVanishes) {
  auto r =
      app_->post("/api/portforward", R"({"namespace":"default","pod":"vanishing","podPort":80})");
  ASSERT_EQ(r.status, 200) << r.body;  // a forward that ends before it accepts is still answered
  // Nothing here stops the forward, so it can only leave the list because its process ended.
  EXPECT_TRUE(eventually([&] { return listIds().empty(); }));
  // Still a single start: an ended forward is not started again.
  EXPECT_EQ(rec_.starts().size(), 1u);
}

TEST_F(PortForward, ListIsOldestFirst) {
  EXPECT_EQ(app_->get("/api/portforward").body, "[]\n");
  std::vector<std::string> started;
  // The names are out of alphabetical order on purpose: sorting by pod would give a, b, c, and
  // only sorting by start gives b, a, c.
  for (const char* pod : {"b-pod", "a-pod", "c-pod"}) {
    auto r = app_->post("/api/portforward", std::string(R"({"namespace":"default","pod":")") + pod +
                                                R"(","podPort":80})");
    ASSERT_EQ(r.status, 200) << r.body;
    started.push_back(parsed(r)["id"].asString());
    std::this_thread::sleep_for(1100ms);  // the start stamps have whole seconds
  }
  // The ids were collected in the order of starting, so equality checks both the order and that
  // none is missing.
  EXPECT_EQ(listIds(), started);
}

// Goes through bad bodies, wrong methods and bad ids, and then checks that neither a process nor a
// table entry came of them.
TEST_F(PortForward, RefusalsStartNoProcess) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // "" for any "bad body: " text
  };
  const Case cases[] = {
      {"POST", "/api/portforward", R"({"namespace":"default","pod":"web-1","podPort":0})", 400,
       "namespace, pod, podPort required"},
      {"POST", "/api/portforward", R"({"namespace":"default","podPort":80})", 400,
       "namespace, pod, podPort required"},
      {"POST", "/api/portforward", R"({"pod":"web-1","podPort":80})", 400,
       "namespace, pod, podPort required"},
      {"POST", "/api/portforward", "not json", 400, ""},
      {"POST", "/api/portforward", R"({"namespace":"default","pod":"web-1","podPort":"80"})", 400,
       ""},
      {"POST", "/api/portforward",
       R"({"namespace":"default","pod":"--address=0.0.0.0","podPort":80})", 400,
       "invalid pod name \"--address=0.0.0.0\": must not begin with \"-\""},
      {"PUT", "/api/portforward", "{}", 405, "method not allowed"},
      {"DELETE", "/api/portforward", "", 405, "method not allowed"},
      {"GET", "/api/portforward/pf-1-2", "", 405, "DELETE required"},
      {"DELETE", "/api/portforward/", "", 400, "id required"},
      {"GET", "/api/portforward/", "", 400, "id required"},
      {"DELETE", "/api/portforward/pf-1-2", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto r = app_->request(c.method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    auto err = parsed(r)["error"].asString();
    if (c.error.empty()) {
      EXPECT_EQ(err.rfind("bad body: ", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.error) << c.method << " " << c.path << " " << c.body;
    }
  }
  EXPECT_TRUE(rec_.starts().empty());
  EXPECT_EQ(app_->get("/api/portforward").body, "[]\n");
}

// PATH names an empty directory, so starting kubectl fails outright. The caller gets the reason at
// once, and the list stays empty: a forward that never started leaves no entry.
TEST(PortForwardTool, MissingToolIsAnError) {
  Sim sim("basic.yaml");
  TempDir home, emptyBin;
  App app(sim.kubeconfig(),
          App::Options{{}, {{"HOME", home.path()}, {"PATH", emptyBin.path()}}, {}, {}});
  auto r = app.post("/api/portforward", R"({"namespace":"default","pod":"web-1","podPort":80})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parsed(r)["error"].asString(),
            "kubectl port-forward: exec: \"kubectl\": executable file not found in $PATH");
  EXPECT_EQ(app.get("/api/portforward").body, "[]\n");
}

}  // namespace

namespace {

// Opens one connection to 127.0.0.1:port, sends a request, and reads until the far end
// closes or a moment passes.
void connectOnce(int64_t port) {
  // Nothing is reported from here: a refused or broken connection is an expected outcome, and the
  // caller judges by what the app lists afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // MSG_NOSIGNAL on the send matters, because writing to a connection the far end has closed
    // would otherwise raise SIGPIPE and end the test program.
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Limits each read to 2 seconds, so a far end that stays silent cannot hang the test.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    // Ends on 0, when the far end closes, and on -1, for an error or the timeout. The data itself
    // is of no interest.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

// The real kubectl against kubesim: a forward to a port the pod does not serve stays in the
// list with kubectl's reason once a connection through it failed; a forward to a served
// port carries none.
TEST(PortForwardFailure, TheListShowsWhyAConnectionFailed) {
  BFT_REQUIRE_TOOL("kubectl");
  Sim sim("traffic.yaml");
  // Makes the simulated pods named web-* serve port 8080 and nothing else here, so 8080 is the
  // good case below and 9090 the bad one.
  ASSERT_EQ(
      sim.admin("POST", "/_sim/portforwards", R"({"pod":"shop/web-*","port":8080,"target":"app"})")
          .status,
      200);
  TempDir home;
  App app(sim.kubeconfig(), App::Options{{}, {{"HOME", home.path()}}, {"KUBECONFIG"}, {}});
  const std::string pod = "web-6b7c8d9f0-a1b2c";
  // Starts a forward with a local port chosen by the app and returns the parsed answer, from which
  // the callers take the id and the port.
  auto start = [&](int port) {
    auto r = app.post("/api/portforward", R"({"namespace":"shop","pod":")" + pod +
                                              R"(","podPort":)" + std::to_string(port) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  };
  // Returns a copy, since the list it searches ends with the call. An id that is not listed gives
  // an empty value, which has no "error" member either, so callers checking for no error must also
  // check the id.
  auto entry = [&](const std::string& id) {
    const auto list = parsed(app.get("/api/portforward"));
    for (const auto& e : list.asArray()) {
      if (e["id"].asString() == id) return e;
    }
    return bf::json::Value();
  };

  auto bad = start(9090);  // nothing listens there in the pod
  // kubectl only tries the pod's port when a client connects, so without this connection the
  // forward would look fine.
  connectOnce(bad["localPort"].asInt());
  bf::json::Value failed;
  // failed is declared outside so that the entry that met the condition is still at hand after the
  // polling. An entry without an error yet simply means another try.
  ASSERT_TRUE(eventually([&] {
    failed = entry(bad["id"].asString());
    return failed.has("error");
  })) << app.get("/api/portforward").body;
  const std::string why = failed["error"].asString();
  EXPECT_NE(why.find("9090"), std::string::npos) << why;
  EXPECT_NE(why.find("connection refused"), std::string::npos) << why;
  // kubectl has ended; the forward stays listed with its reason until dismissed.
  std::this_thread::sleep_for(1500ms);
  // The text must be the same as before the wait, so the end of the process neither drops the
  // entry nor replaces its reason.
  EXPECT_EQ(entry(bad["id"].asString())["error"].asString(), why);

  auto good = start(8080);
  connectOnce(good["localPort"].asInt());
  std::this_thread::sleep_for(500ms);
  auto ok = entry(good["id"].asString());
  // Needed before the check for no error, which a missing entry would pass as well.
  EXPECT_EQ(ok["id"].asString(), good["id"].asString());
  EXPECT_FALSE(ok.has("error")) << ok.dump();

  // A forward whose process has already ended is dismissed with the same DELETE as a running one,
  // and that counts as success.
  EXPECT_EQ(app.del("/api/portforward/" + bad["id"].asString()).status, 200);
  EXPECT_EQ(app.del("/api/portforward/" + good["id"].asString()).status, 200);
  EXPECT_EQ(app.get("/api/portforward").body, "[]\n");
}
