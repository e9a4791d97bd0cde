/*
 * Runs real programs to pin down how children are started, fed, timed out and reaped. run blocks
 * until the child ends and gives its output, or an error whose text is the trimmed stderr, or else
 * the exit status or signal; a caller that also wants output and exit code on failure passes in a
 * RunResult. spawn returns at once with a shared handle, and dropping the last one ends the child.
 * Several tests change environment variables or the working directory of the test process itself,
 * which is state shared with the other tests in it.
 */
#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace bf::proc {
namespace {

using namespace std::chrono_literals;

// Splits at newlines. A final newline adds no empty entry, and a last line without one is kept. A
// variable whose value contains a newline would be spread over several entries.
std::vector<std::string> envLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Run, CapturesOutAndErrSeparately) {
  auto r =
      run(Context::background(), "sh", {"-c", "printf 'out1\\n'; printf err >&2; printf out2"});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Output is returned exactly as written, with inner newlines kept and none added at the end;
  // only error texts are trimmed.
  EXPECT_EQ(r->out, "out1\nout2");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Run, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // More than a pipe buffer on each stream: only a concurrent reader gets through.
  auto r = run(Context::background(), "sh",
               {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done"});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // 300000 zero bytes plus "done" and its newline make 300005, so zero bytes must not cut the
  // output short.
  EXPECT_EQ(r->out.size(), 300005u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Run, ArgumentsAreNotInterpretedByAShell) {
  // printf repeats its format for each argument, so the bars show where one ends. An argument that
  // was split, expanded or run by a shell would change the output.
  auto r = run(Context::background(), "printf", {"%s|", "a b", "$(echo x)", "*", ";rm"});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->out, "a b|$(echo x)|*|;rm|");
}

TEST(Run, FailureTexts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
    int wantCode;
  };
  // Trimmed stderr comes first. If nothing is left of it, the text is the exit status or the
  // signal; stdout is never used, as the second case shows. A child killed by a signal has no exit
  // status and reports -1.
  const Case cases[] = {
      {"stderr is the text, trimmed", {"-c", "echo '  denied: no  ' >&2; exit 3"}, "denied: no", 3},
      {"no stderr: exit status", {"-c", "echo some out; exit 1"}, "exit status 1", 1},
      {"whitespace-only stderr counts as empty",
       {"-c", "printf ' \\n\\t' >&2; exit 2"},
       "exit status 2",
       2},
      {"killed by a signal", {"-c", "kill -9 $$"}, "signal: killed", -1},
  };
  for (const auto& c : cases) {
    RunResult got;
    // The failed result carries only the error, so the exit code has to come back through the
    // extra pointer.
    auto r = run(Context::background(), "sh", c.args, {}, &got);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.wantErr) << c.name;
    EXPECT_EQ(got.exitCode, c.wantCode) << c.name;
  }
  RunResult got;
  auto r = run(Context::background(), "sh", {"-c", "echo partial; exit 4"}, {}, &got);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(got.out, "partial\n") << "output is handed back on failure too";
}

TEST(Run, MissingProgram) {
  auto r = run(Context::background(), "no-such-program-bf", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "exec: \"no-such-program-bf\": executable file not found in $PATH");
  auto s = spawn("no-such-program-bf", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "exec: \"no-such-program-bf\": executable file not found in $PATH");
  // A name with a slash is not searched in PATH, so the error is the system's own and not the
  // lookup text above.
  auto p = run(Context::background(), "/nonexistent/prog", {});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().text.find("no such file or directory"), std::string::npos) << p.error().text;
}

TEST(Run, StdinIsEmptyUnlessGiven) {
  // cat reads until its input ends, so this returns only because the child gets an empty stdin and
  // does not inherit the one of the test.
  auto r = run(Context::background(), "cat", {});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->out, "");
  RunOptions o;
  // The pipe must also be closed after the data is written, or cat would wait for more.
  o.stdinData = "fed in";
  auto r2 = run(Context::background(), "cat", {}, o);
  ASSERT_TRUE(r2.ok()) << r2.error().text;
  EXPECT_EQ(r2->out, "fed in");
}

TEST(Run, WorkingDirectory) {
  RunOptions o;
  o.dir = "/tmp";
  auto r = run(Context::background(), "pwd", {}, o);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->out, "/tmp\n");
}

TEST(Env, AddedEntryReplacesInheritedAndGoesLast) {
  ::setenv("KUBECONFIG", "/operator/other-config", 1);
  ::setenv("BF_PROC_TEST_KEEP", "kept", 1);
  RunOptions o;
  // KUBECONFIG is both passed on and set below. The explicit value must win and leave a single
  // entry, because programs differ in which of two duplicates they read.
  o.pass = {"KUBECONFIG", "BF_PROC_TEST_KEEP"};
  o.env = {{"KUBECONFIG", "/srv/config"}};
  auto r = run(Context::background(), "env", {}, o);
  ::unsetenv("KUBECONFIG");
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto lines = envLines(r->out);
  int count = 0;
  // Counts lines that begin with the name; the "=" keeps out longer names with the same beginning.
  for (const auto& l : lines) count += l.rfind("KUBECONFIG=", 0) == 0;
  EXPECT_EQ(count, 1) << r->out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "KUBECONFIG=/srv/config");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "BF_PROC_TEST_KEEP=kept"), lines.end());
}

TEST(Env, OnlyTheBaseAndWhatIsNamedReachTheChild) {
  const std::pair<const char*, const char*> ours[] = {
      {"OPENROUTER_API_KEY", "model-secret"}, {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
      {"AWS_PROFILE", "prod"},                {"LC_TIME", "C"},
      {"BF_PROC_TEST_OTHER", "other"},
  };
  for (auto [k, v] : ours) ::setenv(k, v, 1);
  // A trailing star passes on each variable with that prefix. A listed name that is not set adds
  // no entry.
  auto env = mergedEnv({{"EXTRA", "x"}}, {"AWS_*", "BF_PROC_TEST_NOT_SET"});
  // The variables go before the checks, so a failing one cannot leave them behind for later tests.
  for (auto [k, v] : ours) ::unsetenv(k);
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("AWS_SECRET_ACCESS_KEY=aws-secret"));  // named by the prefix
  EXPECT_TRUE(has("AWS_PROFILE=prod"));
  EXPECT_TRUE(has("LC_TIME=C"));  // the base's family
  EXPECT_TRUE(has(std::string("PATH=") + std::getenv("PATH")));
  EXPECT_TRUE(has("EXTRA=x"));
  EXPECT_FALSE(has("OPENROUTER_API_KEY=model-secret"));
  EXPECT_FALSE(has("BF_PROC_TEST_OTHER=other"));
  // The check in the other direction: each entry must be explained by the base list, the LC_
  // family, the AWS_ prefix or the explicit EXTRA.
  for (const auto& e : env) {
    auto name = e.substr(0, e.find('='));
    bool base = std::find(kBaseEnv.begin(), kBaseEnv.end(), name) != kBaseEnv.end() ||
                name.rfind("LC_", 0) == 0;
    EXPECT_TRUE(base || name.rfind("AWS_", 0) == 0 || name == "EXTRA") << e;
  }
}

TEST(Env, MergedEnvOrderAndDuplicates) {
  ::setenv("BF_A", "old", 1);
  // BF_B is given twice. The later value wins and takes the later place, so the list ends with
  // BF_A=new and BF_B=2, and the inherited BF_A=old is gone.
  auto env = mergedEnv({{"BF_B", "1"}, {"BF_A", "new"}, {"BF_B", "2"}}, {"BF_A"});
  ::unsetenv("BF_A");
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "BF_A=new");
  EXPECT_EQ(env.back(), "BF_B=2");
  // Written as i + 2 < size because subtracting from an unsigned size could wrap. No earlier copy
  // of either name may remain.
  for (size_t i = 0; i + 2 < env.size(); ++i) {
    EXPECT_NE(env[i].rfind("BF_A=", 0), 0u);
    EXPECT_NE(env[i].rfind("BF_B=", 0), 0u);
  }
}

TEST(Env, WithoutInheritance) {
  RunOptions o;
  o.inheritEnv = false;
  o.env = {{"ONLY", "this"}};
  auto r = run(Context::background(), "/usr/bin/env", {}, o);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Exactly one line: without inheritance even the base variables are left out.
  EXPECT_EQ(r->out, "ONLY=this\n");
}

TEST(Deadline, KillsChildAndItsChildrenPromptly) {
  auto ctx = Context::background().withTimeout(300ms);
  auto start = Clock::now();
  // The grandchild keeps stdout open: only a kill of the whole group ends the read.
  RunResult got;
  auto r = run(ctx, "sh", {"-c", "sleep 30 & sleep 30; echo never"}, {}, &got);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  // Nothing was written to stderr, so the signal is the error text.
  EXPECT_EQ(r.error().text, "signal: killed");
  EXPECT_EQ(got.exitCode, -1);
  // Far below the 30 seconds of the sleeps, with room for a slow machine.
  EXPECT_LT(took, 5s);
}

TEST(Deadline, CancelEndsRunAndKeepsStderrText) {
  auto ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  // exec turns the shell into sleep, so the kill hits the child itself. The text already on stderr
  // is preferred over "signal: killed".
  auto r = run(ctx, "sh", {"-c", "echo 'working on it' >&2; exec sleep 30"});
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "working on it");
}

TEST(Deadline, AlreadyEndedContextStartsNothing) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  // The process id keeps parallel test runs apart. touch would create this file, so its absence
  // shows that no child was started.
  std::string marker = "/tmp/bf-proc-test-" + std::to_string(::getpid());
  auto r = run(ctx, "touch", {marker});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context canceled");
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST(Spawn, WaitKillAndExited) {
  auto c = spawn("sleep", {"30"});
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto child = *c;
  EXPECT_GT(child->pid(), 0);
  EXPECT_FALSE(child->exited());
  int code = 0;
  // wait blocks in one thread while kill is called from another, so the handle must allow both at
  // once.
  std::thread waiter([&] { code = child->wait(); });
  child->kill();
  waiter.join();
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(child->exited());
  child->kill();  // twice and after exit: harmless
  // A later wait returns the stored result; the process can be reaped only once.
  EXPECT_EQ(child->wait(), -1);

  auto d = spawn("sh", {"-c", "exit 7"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->wait(), 7);
  EXPECT_TRUE((*d)->exited());
}

TEST(Spawn, DroppingTheLastHandleEndsTheChild) {
  pid_t pid;
  {
    auto c = spawn("sleep", {"30"});
    ASSERT_TRUE(c.ok());
    pid = (*c)->pid();
  }
  // Signal 0 only asks whether the process exists. A dead but unreaped child would still count, so
  // the handle must have both killed and reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "child still running after its handle went away";
}

TEST(LookPath, FindsAndRefuses) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(lookPath("/bin/sh").ok());
  EXPECT_FALSE(lookPath("/etc/passwd").ok()) << "not executable";
  EXPECT_FALSE(lookPath("").ok());

  // Relative PATH entries are never searched.
  char tmpl[] = "/tmp/bf-lookpath-XXXXXX";
  // mkdtemp writes the final name into tmpl, which is why that is an array and not a pointer to a
  // literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string prog = dir + "/bf-only-here";
  { std::ofstream(prog) << "#!/bin/sh\n"; }
  ::chmod(prog.c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  // Makes "." the directory that holds the program, so the relative entry would find it if it were
  // searched.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ::setenv("PATH", (".:" + oldPath).c_str(), 1);
  EXPECT_FALSE(lookPath("bf-only-here").ok());
  ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  // The result is kept and checked only after PATH and the working directory are restored, because
  // a fatal check here would leave both changed for later tests.
  auto found = lookPath("bf-only-here");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(::chdir(oldCwd), 0);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, prog);
  std::remove(prog.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace bf::proc
