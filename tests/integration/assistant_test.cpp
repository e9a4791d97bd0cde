// The assistant end to end: the real binary against kubesim, the chat-service stand-in
// and the real kubectl (or a recorder in its place).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "stand-ins/chat_service.h"
#include "stand-ins/recorder.h"
#include "support/harness.h"

using namespace bft;

namespace {

// Runs the server's chat endpoint against a simulated cluster and a scripted chat service, then
// checks both the HTTP answer and what the chat service was sent. The suite shares one simulator,
// one chat service and one server; a test that needs its own kubectl on PATH starts a private
// server on the same simulator. A typical test queues replies with script() or fallback(), posts
// through ask() and reads the upstream requests with seen(). script() also starts that record
// afresh, so later counts cover only the calls made after it.
constexpr const char* kKey = "sk-test-5c1f9e7d2b";

// The three pods take different snapshot paths: web-1 never restarted, crashy has four restarts
// with a current and a previous log, and once has one restart, an empty log and no previous log.
// Negative times are offsets from now, so crashy's -2h becomes the expected "Age: 2h". The padded
// event message must come out trimmed.
std::string assistantFixture() {
  return R"(objects:
- kind: Pod
  metadata: {name: web-1, namespace: ai, creationTimestamp: -3h}
  spec:
    nodeName: worker-1
    containers: [{name: app, image: "registry.local/web:2"}]
  status:
    phase: Running
    podIP: 10.1.2.3
    containerStatuses:
    - {name: app, ready: true, restartCount: 0, image: "registry.local/web:2", imageID: "", state: {running: {startedAt: -3h}}}
- kind: Pod
  metadata: {name: crashy, namespace: ai, creationTimestamp: -2h}
  spec:
    nodeName: worker-2
    containers: [{name: main, image: "busybox:1.36"}]
  status:
    phase: Running
    podIP: 10.1.2.4
    containerStatuses:
    - {name: main, ready: false, restartCount: 4, image: "busybox:1.36", imageID: "", state: {waiting: {reason: CrashLoopBackOff}}}
- kind: Pod
  metadata: {name: once, namespace: ai, creationTimestamp: -1h}
  spec:
    containers: [{name: main, image: "busybox:1.36"}]
  status:
    phase: Running
    containerStatuses:
    - {name: main, ready: true, restartCount: 1, image: "busybox:1.36", imageID: "", state: {running: {startedAt: -30m}}}
- kind: Event
  metadata: {name: crashy.1, namespace: ai}
  involvedObject: {kind: Pod, name: crashy, namespace: ai}
  type: Warning
  reason: BackOff
  message: "  Back-off restarting failed container main  "
  lastTimestamp: -5m
logs:
  "ai/crashy/main": |
    starting
    panic: config missing
  "ai/crashy/main/previous": |
    earlier run
    fatal: cannot open /etc/app.yaml
  "ai/once/main": ""
)";
}

// The key goes out with a space on each side while the tests expect the bare key in the
// Authorization header, so the server has to trim it. extra is pasted in front of "history" and
// must end in a comma when it is not empty.
std::string chatBody(const std::string& extra = {}) {
  return R"({"apiKey":" )" + std::string(kKey) + R"( ",)" + extra +
         R"("history":[{"role":"user","text":"why is crashy failing?"}]})";
}

class Assistant : public ::testing::Test {
 protected:
  // The order matters: the simulator reads the fixture file, and options() reads home_ and chat_,
  // so all three must exist before the server starts. TearDownTestSuite stops the server first for
  // the same reason.
  static void SetUpTestSuite() {
    fixtureDir_ = new TempDir();
    sim_ = new Sim("basic.yaml", {"--fixture", fixtureDir_->write("ai.yaml", assistantFixture())});
    chat_ = new ChatService();
    home_ = new TempDir();
    app_ = new App(sim_->kubeconfig(), options());
  }
  static void TearDownTestSuite() {
    delete app_;
    delete home_;
    delete chat_;
    delete sim_;
    delete fixtureDir_;
  }
  // Drops replies the previous test left unused and replaces its fallback, since the chat service
  // outlives every single test.
  void SetUp() override {
    chat_->script({});
    chat_->fallback(ChatService::text("[-] (no more scripted replies)"));
  }
  static App::Options options(const std::string& path = {}) {
    App::Options o;
    o.env = {{"HOME", home_->path()}, {"OPENROUTER_BASE_URL", chat_->base() + "/"}};
    if (!path.empty()) o.env.push_back({"PATH", path});
    // A key, model or token limit set on the developer's machine would otherwise reach the server
    // and change the no-key error, the default model and the default limit that the tests compare.
    o.unsetEnv = {"OPENROUTER_API_KEY", "OPENROUTER_MODEL", "OPENROUTER_MAX_TOKENS"};
    return o;
  }
  static HttpResult ask(App& app, const std::string& body,
                        std::chrono::milliseconds timeout = 60s) {
    return httpRequest("POST", app.base() + "/api/gemini", body,
                       {{"Content-Type", "application/json"}}, timeout);
  }

  static TempDir* fixtureDir_;
  static TempDir* home_;
  static Sim* sim_;
  static ChatService* chat_;
  static App* app_;
};
TempDir* Assistant::fixtureDir_ = nullptr;
TempDir* Assistant::home_ = nullptr;
Sim* Assistant::sim_ = nullptr;
ChatService* Assistant::chat_ = nullptr;
App* Assistant::app_ = nullptr;

TEST_F(Assistant, RequestErrors) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;  // a prefix
  };
  const std::string history = R"("history":[{"role":"user","text":"hi"}])";
  const Case cases[] = {
      {"GET", "", 405, "POST required"},
      {"POST", "not json", 400, "bad body: "},
      {"POST", R"({"history":"x"})", 400, "bad body: "},
      {"POST", R"({"maxTokens":"many",)" + history + "}", 400, "bad body: "},
      {"POST", R"({"history":[],"apiKey":"k"})", 400, "history required"},
      {"POST", "{}", 400, "history required"},
      {"POST", R"({"provider":"gemini",)" + history + "}", 400, "unknown provider: gemini"},
      // A key that would end its header line and start others of its own.
      {"POST", R"({"apiKey":"sk-a\r\nX-Injected: 1",)" + history + "}", 400,
       "invalid API key: it must not contain line breaks or other control characters"},
      {"POST", R"({"apiKey":"sk-a\nHost: elsewhere",)" + history + "}", 400,
       "invalid API key: it must not contain line breaks or other control characters"},
      // Accepted provider, but no key anywhere: nothing is sent.
      {"POST", R"({"provider":" OpenRouter ",)" + history + "}", 400,
       "no OpenRouter API key - add one via the key field in the AI tab (or set "
       "OPENROUTER_API_KEY)"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(c.method, app_->base() + "/api/gemini", c.body,
                         {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body;
    const std::string err = parsed(r)["error"].asString();
    // rfind(x, 0) == 0 is a prefix test. After "bad body: " the detail is left open; every other
    // message must also match in full below.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.body << " -> " << err;
    if (c.error != "bad body: ") {
      EXPECT_EQ(err, c.error);
    }
  }
  EXPECT_TRUE(chat_->seen().empty());
}

TEST_F(Assistant, CommandRoundWithRealKubectl) {
  // The command is wrapped in a list dash and backticks, and the server has to peel both off: the
  // tool output checked below shows the bare command after the $ sign. The second reply has no
  // EXEC line, so it ends the exchange.
  chat_->script({ChatService::text("- EXEC: `kubectl get pods -n ai`"),
                 ChatService::text("[!] `ai/crashy` is in CrashLoopBackOff")});
  auto r = ask(*app_, chatBody(R"("namespace":"ai","pod":"crashy",)"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"text\":\"[!] `ai/crashy` is in CrashLoopBackOff\",\"provider\":\"openrouter\"}\n");

  auto seen = chat_->seen();
  ASSERT_EQ(seen.size(), 2u);
  const auto& first = seen[0];
  EXPECT_EQ(first.path, "/api/v1/chat/completions");
  EXPECT_EQ(first.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("X-Title"), "tessaly-ui");
  EXPECT_FALSE(first.header("HTTP-Referer").empty());
  EXPECT_EQ(first.model(), "nex-agi/nex-n2.5-pro:free");
  EXPECT_EQ(first.body["max_tokens"].asInt(), 1500);

  const std::string system = first.content(0);
  EXPECT_NE(system.find("\n\nCurrent cluster snapshot:\nNodes: "), std::string::npos);
  EXPECT_NE(system.find("- ai/crashy: CrashLoopBackOff (restarts=4)"), std::string::npos);
  // Status here is the pod phase, Running, while the cluster snapshot above gives the container's
  // waiting reason, CrashLoopBackOff, for the same pod. Both views are expected in one prompt.
  EXPECT_NE(system.find("\n\nCurrent pod snapshot:\nPod: ai/crashy\nStatus: Running\nReady: 0/1\n"
                        "Restarts: 4\nNode: worker-2\nIP: 10.1.2.4\nAge: 2h\n"
                        "\nRecent events:\n- [Warning] BackOff: Back-off restarting failed "
                        "container main\n"),
            std::string::npos)
      << system;
  // Time-stamped log lines, then the previous container's.
  EXPECT_NE(system.find("Z panic: config missing\n\nPrevious container logs (before the last "
                        "restart):\n"),
            std::string::npos);
  EXPECT_NE(system.find("Z fatal: cannot open /etc/app.yaml\n"), std::string::npos);

  const auto& second = seen[1];
  // The four messages are the system prompt, the user's question, the assistant's EXEC reply and
  // the command output, which is why the output is read at index 3. Each further command round
  // adds two more.
  ASSERT_EQ(second.body["messages"].asArray().size(), 4u);
  EXPECT_EQ(second.body["messages"].asArray()[2]["role"].asString(), "assistant");
  const std::string tool = second.content(3);
  EXPECT_EQ(tool.rfind("[tool outputs from tessaly-ui - ", 0), 0u);
  EXPECT_NE(tool.find("\n\n$ kubectl get pods -n ai\nNAME "), std::string::npos) << tool;
  EXPECT_NE(tool.find("crashy"), std::string::npos);
  EXPECT_NE(tool.find("web-1"), std::string::npos);

  // The key is in no log line.
  EXPECT_EQ(app_->process().out().find(kKey), std::string::npos);
  EXPECT_EQ(app_->process().err().find(kKey), std::string::npos);
}

TEST_F(Assistant, PodSnapshotEdges) {
  // No restarts: no previous section. One restart without a previous log: its error.
  chat_->script({ChatService::text("[+] ok"), ChatService::text("[+] ok"),
                 ChatService::text("[+] ok"), ChatService::text("[+] ok")});
  // The requests run one after another, so seen[i] belongs to the i-th call. The pod that does not
  // exist still gives 200: a failed snapshot becomes text in the prompt and does not fail the
  // request.
  ASSERT_EQ(ask(*app_, chatBody(R"("namespace":"ai","pod":"web-1",)")).status, 200);
  ASSERT_EQ(ask(*app_, chatBody(R"("namespace":"ai","pod":"once",)")).status, 200);
  ASSERT_EQ(ask(*app_, chatBody(R"("namespace":"ai","pod":"nope",)")).status, 200);
  ASSERT_EQ(ask(*app_, chatBody(R"("pod":"web-1",)")).status, 200);
  auto seen = chat_->seen();
  ASSERT_EQ(seen.size(), 4u);
  const std::string web = seen[0].content(0);
  EXPECT_NE(web.find("Restarts: 0\n"), std::string::npos);
  EXPECT_EQ(web.find("Previous container logs"), std::string::npos);
  EXPECT_NE(web.find("\nRecent events:\n(none)\n"), std::string::npos);
  const std::string once = seen[1].content(0);
  EXPECT_NE(once.find("last ~120 lines):\n(no log output)\n"), std::string::npos) << once;
  EXPECT_NE(once.find("(before the last restart):\n(unable to fetch logs: previous terminated "
                      "container \"main\" in pod \"once\" not found)\n"),
            std::string::npos)
      << once;
  EXPECT_NE(seen[2].content(0).find("Current pod snapshot:\nPod ai/nope (unable to fetch: pods "
                                    "\"nope\" not found)"),
            std::string::npos);
  // A pod without a namespace builds no pod snapshot.
  EXPECT_EQ(seen[3].content(0).find("Current pod snapshot:"), std::string::npos);
}

TEST_F(Assistant, FreeModelFallback) {
  // Every free model rate-limited: each tried once, in order, then the summary.
  chat_->fallback(ChatService::error("Rate limit exceeded", "429", "X"));
  auto r = ask(*app_, chatBody());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r)["error"].asString(),
            "all free models are busy right now - last: Rate limit exceeded (code 429; provider "
            "X) (free models are rate-limited; wait ~30s and retry, or pin a paid model in the "
            "model field)");
  std::vector<std::string> models;
  for (const auto& s : chat_->seen()) models.push_back(s.model());
  EXPECT_EQ(models, (std::vector<std::string>{
                        "nex-agi/nex-n2.5-pro:free", "nvidia/nemotron-3-super-120b-a12b:free",
                        "nvidia/nemotron-3-ultra-550b-a55b:free", "google/gemma-4-26b-a4b-it:free",
                        "google/gemma-4-31b-it:free"}));

  // A pinned model gets its own error back; a credit error stops the list at once.
  chat_->script({});
  // script({}) cleared the record but left the 429 fallback in place, so the pinned model meets
  // the same error. The padded name must arrive trimmed, and the single call shows that pinning
  // switches the free list off.
  r = ask(*app_, chatBody(R"("model":" paid/model ","maxTokens":800,)"));
  EXPECT_EQ(parsed(r)["error"].asString(), "Rate limit exceeded (code 429; provider X)");
  ASSERT_EQ(chat_->seen().size(), 1u);
  EXPECT_EQ(chat_->seen()[0].model(), "paid/model");
  EXPECT_EQ(chat_->seen()[0].body["max_tokens"].asInt(), 800);

  // The second reply is there to be missed: a server that went on to another model after the 402
  // would return it with status 200.
  chat_->script(
      {ChatService::error("Insufficient credits", "402"), ChatService::text("never reached")});
  r = ask(*app_, chatBody());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r)["error"].asString(), "Insufficient credits (code 402)");
  EXPECT_EQ(chat_->seen().size(), 1u);

  // A blank reply moves on; a non-JSON answer ends the list; HTTP status is not read.
  chat_->script({ChatService::text("   "), {502, "<html>bad gateway</html>", 0}});
  // The blank reply uses up the first model and the HTML page the second; the list stops there,
  // hence two calls and not five.
  r = ask(*app_, chatBody());
  EXPECT_EQ(parsed(r)["error"].asString().rfind("bad openrouter response: ", 0), 0u) << r.body;
  EXPECT_EQ(chat_->seen().size(), 2u);
  chat_->script({ChatService::text("[+] fine", 500)});
  r = ask(*app_, chatBody());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r)["text"].asString(), "[+] fine");
}

TEST_F(Assistant, KeyNeverInAnswer) {
  // The provider quotes the key in its own error text. Pinning the model makes the server pass
  // that error on directly, so this is where the key would show if it were not replaced.
  chat_->script({ChatService::error(std::string("Key ") + kKey + " is not valid", "400")});
  auto r = ask(*app_, chatBody(R"("model":"pinned/m",)"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find(kKey), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("[redacted]"), std::string::npos) << r.body;
}

TEST_F(Assistant, ThreeCommandRoundsAreTheLimit) {
  chat_->fallback(ChatService::text("EXEC: kubectl version --client"));
  auto r = ask(*app_, chatBody());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r)["error"].asString(),
            "exceeded max tool-use rounds (3) without a final answer");
  EXPECT_EQ(chat_->seen().size(), 3u);
}

// Whatever the model writes, refused commands start no process; the one that passes
// gets exactly one KUBECONFIG, the server's, last in its environment.
TEST_F(Assistant, RunnerStartsOnlyCheckedCommands) {
  Recorder rec;
  App app(sim_->kubeconfig(), [&] {
    auto o = options(rec.path());
    o.env.push_back({"KUBECONFIG", "/nonexistent/other-cluster.yaml"});
    return o;
  }());
  // The entries vary the spelling as well as the option: a value glued to -s, a capitalised Secret
  // inside a comma list, a resource with a version suffix. Comparing whole words would miss some
  // of them.
  const std::vector<std::string> refused = {
      "kubectl get pods --server=https://10.9.9.9",
      "kubectl get pods -shttps://10.9.9.9",
      "kubectl get secrets -A",
      "kubectl get pods,Secret/db -n ai",
      "kubectl describe secrets.v1",
      "kubectl logs crashy -n ai -f",
      "kubectl get pods --as=system:admin",
      "kubectl get pods --kubeconfig=/tmp/x",
      "kubectl get --raw /api/v1/secrets",
      "kubectl cluster-info dump",
      "kubectl delete pod crashy -n ai",
      "kubectl get pods | sh",
  };
  // Two rounds, as one reply runs at most ten commands.
  std::string reply, second;
  // Entries 0 to 8 go into the first reply and, with the accepted command, make exactly ten; the
  // other three go into the second. An eleventh command would be turned away for the count, not
  // for its content.
  for (size_t i = 0; i < refused.size(); i++) {
    (i < 9 ? reply : second) += "EXEC: " + refused[i] + "\n";
  }
  reply += "EXEC: kubectl get pods -A --sort-by=.metadata.name\n";
  chat_->script({ChatService::text(reply), ChatService::text(second), ChatService::text("[+] done")});
  auto r = ask(app, chatBody());
  ASSERT_EQ(r.status, 200) << r.body;

  auto starts = rec.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"get", "pods", "-A", "--sort-by=.metadata.name"}));
  int kubeconfigs = 0;
  for (const auto& e : starts[0].env) kubeconfigs += e.rfind("KUBECONFIG=", 0) == 0;
  EXPECT_EQ(kubeconfigs, 1);
  EXPECT_EQ(starts[0].env.back(), "KUBECONFIG=" + sim_->kubeconfig());

  auto seen = chat_->seen();
  ASSERT_EQ(seen.size(), 3u);
  // The third request repeats the whole conversation, so its index 3 is the first round's output
  // again and index 5 the second's. Taking one index from each request counts 9 + 3 = 12 refusals
  // once.
  const std::string tool = seen[1].content(3) + seen[2].content(5);
  size_t errors = 0;
  for (size_t at = tool.find("\n(error) "); at != std::string::npos;
       at = tool.find("\n(error) ", at + 1)) {
    errors++;
  }
  EXPECT_EQ(errors, refused.size()) << tool;
  EXPECT_NE(tool.find("$ kubectl get pods | sh\n(error) disallowed shell metacharacter in "
                      "argument: \"|\"\n"),
            std::string::npos);
}

// A provider that answers without end is cut off at the bound with a clear error, and
// the next free model is not asked to do the same.
TEST_F(Assistant, OversizedAnswerEndsTheCallWithoutRetries) {
  // The text alone is 5 * 1024 * 1024 = 5242880 bytes, above the 4194304 limit. As the fallback it
  // would also answer a retry, which seen() would then count.
  const std::string huge = ChatService::text(std::string(5 * 1024 * 1024, 'x')).body;
  chat_->fallback({200, huge, 0});
  auto r = ask(*app_, chatBody());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r)["error"].asString(),
            "bad openrouter response: response body exceeds 4194304 bytes");
  EXPECT_EQ(chat_->seen().size(), 1u);
}

// A failing command's output reaches the model cut like a succeeding one's, and one
// reply runs at most ten commands.
TEST_F(Assistant, CommandOutputAndCountAreBounded) {
  TempDir bin;
  bin.write("kubectl",
            "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\n"
            "head -c 14000 /dev/zero | tr '\\0' o\nhead -c 14000 /dev/zero | tr '\\0' e >&2\n"
            "exit 1\n",
            0755);
  // The real PATH follows the private directory because the script itself calls dirname, head and
  // tr.
  App app(sim_->kubeconfig(), options(bin.path() + ":" + std::getenv("PATH")));
  std::string reply;
  for (int i = 0; i < 300; i++) reply += "EXEC: kubectl get pods\n";
  chat_->script({ChatService::text(reply), ChatService::text("[+] done")});
  auto r = ask(app, chatBody());
  ASSERT_EQ(r.status, 200) << r.body;

  std::string runs = readFile(bin.file("runs"));
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 10);
  auto seen = chat_->seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string tool = seen[1].content(3);
  const std::string note = "\n... (truncated to 6000 bytes)\n";
  // A failing command shows stderr first and then stdout, each cut to 6000 bytes with its own
  // note. Finding two blocks in a row proves that the cut applies per command and not to the
  // round.
  const std::string one = "$ kubectl get pods\n(error) " + std::string(6000, 'e') + note +
                          std::string(6000, 'o') + note + "\n";
  EXPECT_NE(tool.find("\n\n" + one + one), std::string::npos) << tool.substr(0, 300);
  size_t notRun = 0;
  for (size_t at = tool.find("(error) not run: too many commands in one round\n");
       at != std::string::npos; at = tool.find("(error) not run", at + 1)) {
    notRun++;
  }
  EXPECT_EQ(notRun, 290u);
  // The bound is 12200 bytes for each of ten runs plus 80 for each of 290 skipped commands: 122000
  // + 23200 = 145200. Uncut, the runs alone would give 10 * 28000 = 280000.
  EXPECT_LT(tool.size(), 10 * (2 * 6000 + 200) + 290 * 80u);
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled; a non-zero result is
// taken as gone. A process that has ended but has not been reaped still answers, so the server
// must also collect its child before this returns true.
bool processGone(int pid, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A browser that gives up ends the model call and a running command within seconds.
TEST_F(Assistant, BrowserGivingUpEndsTheWork) {
  chat_->script({{200, ChatService::text("[+] late").body, 60000}});
  auto r = ask(*app_, chatBody(), 1500ms);
  EXPECT_EQ(r.status, 0);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (chat_->hungUp() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(chat_->hungUp(), 1);

  TempDir bin;
  // $$ is the shell's pid, and exec turns that same process into sleep, so the file names the
  // process that would go on for a minute. Without exec, sleep would run as a child under another
  // pid.
  bin.write("kubectl", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n", 0755);
  App app(sim_->kubeconfig(), options(bin.path() + ":" + std::getenv("PATH")));
  chat_->script({ChatService::text("EXEC: kubectl get pods")});
  // The 2500 ms must cover the model's reply and the start of the script; otherwise the client
  // leaves before a pid is written.
  r = ask(app, chatBody(), 2500ms);
  EXPECT_EQ(r.status, 0);
  int pid = 0;
  std::ifstream(bin.file("pid")) >> pid;
  // pid stays 0 when the file is missing or empty. kill() would take 0 as the test's own process
  // group, which exists, so the test has to stop here.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processGone(pid, 5s));
}

}  // namespace
