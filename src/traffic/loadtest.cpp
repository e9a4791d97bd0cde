/*
 * Runs a load test against one pod and answers with its summary as JSON. The request body is
 * decoded and normalised into a LoadRequest, a temporary port forward is opened to the pod, and a
 * test plan aimed at the local end of that forward is written into a private folder. JMeter then
 * runs the plan as a child process, and its results file is parsed before the folder is removed.
 * One context bounds both the forward and the JMeter run. Request text passes through
 * jmeterLiteral first and XML escaping second, because JMeter undoes them in the opposite order.
 */
#include "traffic/loadtest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/server.h"
#include "platform/json/members.h"
#include "platform/base/strings.h"
#include "platform/base/text.h"
#include "platform/proc/proc.h"
#include "core/kubectl.h"
#include "traffic/forward.h"
#include "traffic/jtl.h"
#include "traffic/probe.h"

namespace bf::traffic {

namespace {

// JMeter's test-plan format: one thread group looping until the scheduler stops it,
// one HTTP sampler, and (with a body) a header manager for its Content-Type.
constexpr const char* kPlanTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<jmeterTestPlan version="1.2" properties="5.0" jmeter="5.6">
  <hashTree>
    <TestPlan guiclass="TestPlanGui" testclass="TestPlan" testname="Brackenfold Load Test" enabled="true">
      <boolProp name="TestPlan.functional_mode">false</boolProp>
      <boolProp name="TestPlan.serialize_threadgroups">false</boolProp>
      <elementProp name="TestPlan.user_defined_variables" elementType="Arguments" guiclass="ArgumentsPanel" testclass="Arguments" testname="User Defined Variables" enabled="true">
        <collectionProp name="Arguments.arguments"/>
      </elementProp>
      <stringProp name="TestPlan.user_define_classpath"></stringProp>
    </TestPlan>
    <hashTree>
      <ThreadGroup guiclass="ThreadGroupGui" testclass="ThreadGroup" testname="Threads" enabled="true">
        <stringProp name="ThreadGroup.on_sample_error">continue</stringProp>
        <elementProp name="ThreadGroup.main_controller" elementType="LoopController" guiclass="LoopControlPanel" testclass="LoopController" testname="Loop Controller" enabled="true">
          <intProp name="LoopController.loops">-1</intProp>
          <boolProp name="LoopController.continue_forever">false</boolProp>
        </elementProp>
        <stringProp name="ThreadGroup.num_threads">{{THREADS}}</stringProp>
        <stringProp name="ThreadGroup.ramp_time">{{RAMP}}</stringProp>
        <boolProp name="ThreadGroup.scheduler">true</boolProp>
        <stringProp name="ThreadGroup.duration">{{DURATION}}</stringProp>
        <stringProp name="ThreadGroup.delay">0</stringProp>
      </ThreadGroup>
      <hashTree>
        <HTTPSamplerProxy guiclass="HttpTestSampleGui" testclass="HTTPSamplerProxy" testname="HTTP Request" enabled="true">
{{BODY_SECTION}}
          <stringProp name="HTTPSampler.domain">{{HOST}}</stringProp>
          <stringProp name="HTTPSampler.port">{{PORT}}</stringProp>
          <stringProp name="HTTPSampler.protocol">{{SCHEME}}</stringProp>
          <stringProp name="HTTPSampler.path">{{PATH}}</stringProp>
          <stringProp name="HTTPSampler.method">{{METHOD}}</stringProp>
          <boolProp name="HTTPSampler.follow_redirects">false</boolProp>
          <boolProp name="HTTPSampler.use_keepalive">true</boolProp>
        </HTTPSamplerProxy>
        <hashTree>{{HEADER_SECTION}}</hashTree>
      </hashTree>
    </hashTree>
  </hashTree>
</jmeterTestPlan>
)";

// Opens the arguments element for both branches of buildPlan, which must each close it. It ends
// with a newline so that the next piece starts on its own line.
constexpr const char* kArgsOpen =
    R"(          <elementProp name="HTTPsampler.Arguments" elementType="Arguments" guiclass="HTTPArgumentsPanel" testclass="Arguments" testname="User Defined Variables" enabled="true">
)";

}  // namespace

void xmlEscapeTo(std::string& out, std::string_view s) {
  escapeMarkupTo(out, s, QuoteRefs::Named);
}

std::string xmlEscape(std::string_view s) { return escapeMarkup(s, QuoteRefs::Named); }

std::string jmeterLiteral(std::string_view s) {
  // JMeter compiles a property with "${" into functions and variables; one without
  // any is kept as written, backslashes and all. So text without "$" stays as it is,
  // and in text with one every "$" becomes the function that yields "$" (its output
  // is never compiled again) and every "\" the escape that yields "\" (escapes count
  // once a function is present).
  if (s.find('$') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    // For example, a$b\c becomes a${__char(36)}b\\c, while a\b without a dollar sign has already
    // been returned unchanged.
    if (c == '$') {
      out += "${__char(36)}";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<LoadRequest> decodeLoadRequest(const json::Value& body) {
  LoadRequest q;
  // Each JSON key is paired with the member it fills, and the first value that cannot be taken
  // ends the decoding with its error. A new text field needs an entry here as well as in
  // LoadRequest.
  for (auto [key, out] :
       {std::pair{"namespace", &q.ns}, std::pair{"pod", &q.pod}, std::pair{"scheme", &q.scheme},
        std::pair{"path", &q.path}, std::pair{"method", &q.method}, std::pair{"body", &q.body},
        std::pair{"contentType", &q.contentType}}) {
    if (auto st = json::takeString(body, key, out); !st) return st.error();
  }
  for (auto [key, out] : {std::pair{"port", &q.port}, std::pair{"threads", &q.threads},
                          std::pair{"rampSeconds", &q.rampSeconds},
                          std::pair{"durationSeconds", &q.durationSeconds}}) {
    if (auto st = json::takeInt(body, key, out); !st) return st.error();
  }
  // Trimming happens here so that the handler's target check, the forward and the reported target
  // all see the same names.
  q.ns = std::string(trimSpace(q.ns));
  q.pod = std::string(trimSpace(q.pod));
  q.scheme = normScheme(q.scheme);
  q.path = normPath(q.path);
  // Upper case matters for the comparison with POST, PUT and PATCH below: "post" would otherwise
  // lose its body.
  q.method = toUpper(trimSpace(q.method));
  if (q.method.empty()) q.method = "GET";
  // Out-of-range numbers are moved to the nearest bound rather than refused: 0 threads become 1
  // and 9999 become 500. The limit on the duration also limits how long the handler's context can
  // last. The port is not adjusted here; the handler passes it to checkTarget.
  q.threads = std::clamp<int64_t>(q.threads, 1, 500);
  q.rampSeconds = std::clamp<int64_t>(q.rampSeconds, 0, 300);
  q.durationSeconds = std::clamp<int64_t>(q.durationSeconds, 1, 300);
  q.body = std::string(trimSpace(q.body));
  q.contentType = std::string(trimSpace(q.contentType));
  if (q.contentType.empty()) q.contentType = "application/json";
  bool takesBody = q.method == "POST" || q.method == "PUT" || q.method == "PATCH";
  // buildPlan takes an empty body to mean that there is none, so a body sent with GET has to be
  // cleared here. The content type goes with it, including the default filled in just above.
  if (!takesBody || q.body.empty()) {
    q.body.clear();
    q.contentType.clear();
  }
  return q;
}

std::string buildPlan(const LoadRequest& q, int localPort) {
  // This one flag controls both the raw body and the Content-Type header, so a plan has either
  // both or neither.
  bool withBody = !q.body.empty();
  std::string bodySection;
  if (withBody) {
    // With postBodyRaw set, JMeter sends the single unnamed argument's value as the request body
    // itself instead of encoding it as a form parameter.
    bodySection = R"(          <boolProp name="HTTPSampler.postBodyRaw">true</boolProp>
)";
    bodySection += kArgsOpen;
    bodySection += R"(            <collectionProp name="Arguments.arguments">
              <elementProp name="" elementType="HTTPArgument">
                <boolProp name="HTTPArgument.always_encode">false</boolProp>
                <stringProp name="Argument.value">)";
    // The literal form has to be made before the escaping: the XML parser removes the entities
    // first, and JMeter looks for "${" in what is left.
    xmlEscapeTo(bodySection, jmeterLiteral(q.body));
    bodySection += R"(</stringProp>
                <stringProp name="Argument.metadata">=</stringProp>
              </elementProp>
            </collectionProp>
          </elementProp>)";
  } else {
    bodySection = kArgsOpen;
    bodySection += R"(            <collectionProp name="Arguments.arguments"/>
          </elementProp>)";
  }
  // Stays empty without a body, which leaves an empty hashTree under the sampler.
  std::string headerSection;
  if (withBody) {
    headerSection = R"(
          <HeaderManager guiclass="HeaderPanel" testclass="HeaderManager" testname="HTTP Headers" enabled="true">
            <collectionProp name="HeaderManager.headers">
              <elementProp name="" elementType="Header">
                <stringProp name="Header.name">Content-Type</stringProp>
                <stringProp name="Header.value">)";
    xmlEscapeTo(headerSection, jmeterLiteral(q.contentType));
    // In a plan each element is followed by a hashTree with its children, so the header manager
    // needs this empty one.
    headerSection += R"(</stringProp>
              </elementProp>
            </collectionProp>
          </HeaderManager>
          <hashTree/>
        )";
  }
  // Keys are the placeholder names without braces. The two sections are already XML and must not
  // be escaped again, or their tags would turn into text.
  const std::map<std::string_view, std::string> values = {
      {"THREADS", std::to_string(q.threads)},
      {"RAMP", std::to_string(q.rampSeconds)},
      {"DURATION", std::to_string(q.durationSeconds)},
      {"SCHEME", q.scheme},
      {"HOST", xmlEscape("127.0.0.1")},
      {"PORT", std::to_string(localPort)},
      {"PATH", xmlEscape(jmeterLiteral(q.path))},
      {"METHOD", xmlEscape(jmeterLiteral(q.method))},
      {"BODY_SECTION", bodySection},
      {"HEADER_SECTION", headerSection},
  };
  // One pass: text put in is never scanned again.
  std::string_view tpl = kPlanTemplate;
  std::string out;
  // The 256 is room for the short values; the string still grows if they need more.
  out.reserve(tpl.size() + bodySection.size() + headerSection.size() + 256);
  size_t i = 0;
  while (i < tpl.size()) {
    // With "{{PORT}}" at position 10, open is 10, the name starts at 12, close is 16 and the scan
    // resumes at 18. A body that contains "{{HOST}}" is copied as it is, because the search only
    // runs over the template.
    size_t open = tpl.find("{{", i);
    if (open == std::string_view::npos) break;
    size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tpl.substr(i, open - i));
    auto it = values.find(tpl.substr(open + 2, close - open - 2));
    if (it != values.end()) {
      out += it->second;
    } else {
      // An unknown name is copied with its braces, so a misspelt placeholder shows up in the plan
      // instead of vanishing.
      out.append(tpl.substr(open, close + 2 - open));
    }
    i = close + 2;
  }
  // Copies what follows the last placeholder, or everything from an unclosed "{{" onwards.
  out.append(tpl.substr(i));
  return out;
}

Result<std::string> makeRunDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be created directly under the
  // root.
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string tpl = base + "/brackenfold-jmeter-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy. The
  // real name is then in buf, while tpl still holds the pattern for the error text. The folder it
  // creates is accessible to its owner only.
  std::vector<char> buf(tpl.begin(), tpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Error("mkdirtemp " + tpl + ": " + errnoText(errno));
  return std::string(buf.data());
}

namespace {

Status writePlanFile(const std::string& path, const std::string& text) {
  // O_EXCL makes an existing file or link at this path an error instead of writing through it, and
  // 0600 keeps the request's body readable by the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  size_t off = 0;
  while (off < text.size()) {
    // write may accept only part of the text, so the loop goes on from off; an interrupted call is
    // simply repeated.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error("write " + path + ": " + errnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some write errors only surface at close, so its result counts too. A half-written file is left
  // for the caller's folder cleanup.
  if (::close(fd) != 0) return Error("close " + path + ": " + errnoText(errno));
  return {};
}

// Removes the run's folder when the request is done, whatever the outcome, and when
// the process ends first.
struct RunDir {
  std::string path;
  // Takes over a folder that already exists. Copying is disabled because a second owner would
  // delete the folder while the first still used it.
  explicit RunDir(std::string p) : path(std::move(p)) { proc::trackTempDir(path); }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  ~RunDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor. Untracking
    // comes last, so the folder stays registered until the removal has been tried.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    proc::untrackTempDir(path);
  }
};

}  // namespace

// Checks that need no child process come first, so a bad request or a missing program is answered
// before anything has been started. From the forward onwards, each early return relies on
// destructors to stop the child and delete the files.
core::Reply handleLoadTest(core::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto body = json::parseObject(r.body);
  if (!body) return core::httpError(400, "bad body: " + body.error().text);
  auto q = decodeLoadRequest(*body);
  if (!q) return core::httpError(400, "bad body: " + q.error().text);
  // An empty message means the target is acceptable.
  if (auto msg = checkTarget(q->ns, q->pod, q->port); !msg.empty()) {
    return core::httpError(400, msg);
  }
  if (!proc::lookPath("jmeter")) {
    return core::httpError(400,
                           "JMeter not found on PATH - install JMeter 5 (it needs Java) and put "
                           "its bin folder on PATH, then retry");
  }
  if (!proc::lookPath("kubectl")) {
    return core::httpError(400, "kubectl not found on PATH - needed to reach the pod");
  }
  // Derived from the request's context, so the work also ends with the request. The extra 90
  // seconds cover the forward's wait of up to 10 and JMeter's own start and finish: a 60 second
  // test may take 150 in all.
  const ScopedContext ctx(r.ctx.withTimeout(std::chrono::seconds(q->durationSeconds + 90)));
  auto local = core::freePort();
  if (!local) return core::httpError(500, "alloc local port: " + local.error().text);

  // Declared before the folder, so the folder goes first and the forward after it.
  TempForward fwd(ctx, s.kubeconfigPath(), q->ns, q->pod, q->port, *local);
  // On failure waitReady has already stopped the child and built the answer.
  if (auto e = fwd.waitReady(std::chrono::seconds(10))) return *e;

  auto dir = makeRunDir();
  if (!dir) return core::httpError(500, "temp dir: " + dir.error().text);
  // Must exist before the plan is written, so that a failed write is cleaned up as well.
  RunDir cleanup(*dir);
  const std::string plan = *dir + "/plan.jmx";
  const std::string results = *dir + "/results.jtl";
  const std::string log = *dir + "/jmeter.log";
  if (auto st = writePlanFile(plan, buildPlan(*q, *local)); !st) {
    return core::httpError(500, "write plan: " + st.error().text);
  }

  proc::RunOptions opts;
  // JMeter's start script and the JVM read these; nothing else of ours (secrets
  // included) is its business.
  opts.pass = {"JAVA_HOME", "JRE_HOME", "JAVA_OPTS", "JVM_ARGS", "HEAP"};
  opts.captureOut = false;
  proc::RunResult res;
  // -n runs without the GUI, -t names the plan, -l the results file and -j the log. Putting the
  // log in the run's folder keeps it out of the working directory and lets it be removed with the
  // rest.
  auto run = proc::run(ctx, "jmeter", {"-n", "-t", plan, "-l", results, "-j", log}, opts, &res);
  if (!run) {
    // Only an expired deadline is answered with 504. A cancelled context is done too but has
    // another text, so it falls through to the general failure.
    if (ctx.done() && ctx.err().text == "context deadline exceeded") {
      return core::httpError(504, "load test timed out");
    }
    // The last line of standard error is preferred; the run's own error is used when JMeter
    // printed nothing there.
    std::string why = core::lastLine(res.err);
    if (why.empty()) why = core::lastLine(run.error().text);
    return core::httpError(500, "jmeter failed: " + why);
  }
  // Has to finish before cleanup goes out of scope and deletes the file. A run that recorded no
  // samples ends here with a 500 even though JMeter itself succeeded.
  auto sum = parseJTL(results);
  if (!sum) return core::httpError(500, "parse results: " + sum.error().text);
  sum->target = q->method + " " + q->scheme + "://" + q->pod + "." + q->ns + ":" +
                std::to_string(q->port) + q->path;
  sum->threads = q->threads;
  json::Writer jw;
  sum->toJson(jw);
  core::writeJSONRaw(w, 200, jw.str());
  return {};
}

}  // namespace bf::traffic
