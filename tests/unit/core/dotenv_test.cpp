/*
 * Checks how loadDotEnv turns the lines of a file into process environment variables. A test calls
 * track on its names, creates a file with write, loads it and reads the outcome through env. The
 * environment is shared by the whole process, so a name must be tracked before it is set or
 * loaded, or its value leaks into later tests.
 */
#include "core/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace bf::core {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch folder and puts back every variable it may touch.
class DotEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-dotenv-XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl must be a writable array. If this
    // assertion fails, the test body does not run.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  // Remembers name's current state and starts the test with it unset.
  void track(const std::string& name) {
    // Only the first call for a name records its value; a later one would save what the test
    // itself had set. An empty optional stands for "was unset", which TearDown keeps apart from
    // "".
    if (!saved_.count(name)) {
      const char* v = getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    unsetenv(name.c_str());
  }
  std::string write(const std::string& name, const std::string& content) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed when this statement ends, so the file is flushed and
    // closed before the caller loads it.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  static std::optional<std::string> env(const char* name) {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DotEnvTest, LineRules) {
  for (const char* n :
       {"BFT_SPACED", "BFT_FIRST_EQ", "BFT_QUOTE1", "BFT_SQ", "BFT_MIXED", "BFT_CRLF", "BFT_EMPTY",
        "BFT_HASH", "BFT_INNER", "export BFT_EXP", "BFT_EXP", "BFT_NOEQ", "BFT_ESC", "BFT_TWOQ"}) {
    track(n);
  }
  // Outer blanks go before the quotes do, so the blanks inside BFT_SPACED's quotes survive. Only
  // one matching outer pair is removed: "a"b" gives a"b, while a lone quote or a mixed pair stays.
  // The last line has no newline and must still load.
  const std::string path = write(".env",
                                 "# a comment\n"
                                 "\n"
                                 "   BFT_SPACED   =   \"  inner blanks kept  \"   \n"
                                 "BFT_FIRST_EQ=a=b==c\n"
                                 "=BFT_LEADING_EQ\n"
                                 "BFT_NOEQ\n"
                                 "BFT_QUOTE1=\"\n"
                                 "BFT_SQ='single'\n"
                                 "BFT_MIXED=\"mixed'\n"
                                 "BFT_CRLF=windows\r\n"
                                 "BFT_EMPTY=\n"
                                 "  # indented comment=1\n"
                                 "BFT_HASH=value # not a comment\n"
                                 "BFT_INNER=\"a\"b\"\n"
                                 "export BFT_EXP=1\n"
                                 "BFT_ESC=\"line\\nbreak $HOME\"\n"
                                 "BFT_TWOQ=\"\"");
  loadDotEnv(path);
  EXPECT_EQ(env("BFT_SPACED"), "  inner blanks kept  ");
  EXPECT_EQ(env("BFT_FIRST_EQ"), "a=b==c");
  EXPECT_EQ(env("BFT_QUOTE1"), "\"");
  EXPECT_EQ(env("BFT_SQ"), "single");
  EXPECT_EQ(env("BFT_MIXED"), "\"mixed'");
  EXPECT_EQ(env("BFT_CRLF"), "windows");
  EXPECT_EQ(env("BFT_EMPTY"), "");
  EXPECT_EQ(env("BFT_HASH"), "value # not a comment");
  EXPECT_EQ(env("BFT_INNER"), "a\"b");
  EXPECT_EQ(env("export BFT_EXP"), "1");  // no "export" keyword: it is part of the key
  EXPECT_EQ(env("BFT_EXP"), std::nullopt);
  EXPECT_EQ(env("BFT_ESC"), "line\\nbreak $HOME");  // no escapes, no expansion
  EXPECT_EQ(env("BFT_TWOQ"), "");
  EXPECT_EQ(env("BFT_NOEQ"), std::nullopt);
}

TEST_F(DotEnvTest, EnvironmentWinsThenFirstFile) {
  for (const char* n : {"BFT_EXPORTED", "BFT_EXPORTED_EMPTY", "BFT_BOTH", "BFT_PARENT_ONLY"}) {
    track(n);
  }
  // Set after track, which would unset them again. An existing but empty variable still counts as
  // set.
  setenv("BFT_EXPORTED", "shell", 1);
  setenv("BFT_EXPORTED_EMPTY", "", 1);
  const std::string local =
      write("app/.env", "BFT_EXPORTED=file\nBFT_EXPORTED_EMPTY=file\nBFT_BOTH=local\n");
  const std::string parent = write(".env", "BFT_BOTH=parent\nBFT_PARENT_ONLY=parent\n");
  // The order decides BFT_BOTH: local sets it, so parent then finds it taken.
  loadDotEnv(local);
  loadDotEnv(parent);
  EXPECT_EQ(env("BFT_EXPORTED"), "shell");
  EXPECT_EQ(env("BFT_EXPORTED_EMPTY"), "");
  EXPECT_EQ(env("BFT_BOTH"), "local");
  EXPECT_EQ(env("BFT_PARENT_ONLY"), "parent");
}

TEST_F(DotEnvTest, UnreadablePathsAreSilent) {
  track("BFT_NEVER");
  loadDotEnv(dir_ + "/missing.env");
  fs::create_directories(dir_ + "/adir");
  loadDotEnv(dir_ + "/adir");
  loadDotEnv("");
  EXPECT_EQ(env("BFT_NEVER"), std::nullopt);
}

TEST_F(DotEnvTest, NulBytesAreSkippedNotTruncated) {
  track("BFT_NUL");
  track("BFT_AFTER");
  // The explicit length carries the text past the embedded NUL. The line holding it is dropped
  // whole rather than cut to "a", and the next line still loads.
  loadDotEnv(write(".env", std::string("BFT_NUL=a\0b\nBFT_AFTER=ok\n", 25)));
  EXPECT_EQ(env("BFT_NUL"), std::nullopt);
  EXPECT_EQ(env("BFT_AFTER"), "ok");
}

}  // namespace
}  // namespace bf::core
