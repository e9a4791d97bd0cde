/*
 * Drives the embedded and the on-disk file handlers directly, without a socket. A request built by
 * hand goes through serve into a recording writer, and the checks read back the status, the body
 * and the headers as they stood when the status was written. The embedded cases run from a
 * constant table and cover content types, redirects, conditional requests and byte ranges. The
 * disk cases build a real tree with symbolic links in the temp directory, so that freshness and
 * confinement to the root are tested against the file system.
 */
#include "platform/http/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support.h"

namespace bf::http {
namespace {

using testing::makeRequest;
using testing::RecordingWriter;

const std::string kIndex = "<!doctype html><title>x</title>";
const std::string kApp = "console.log('brackenfold');\n";
// The length is given because the data holds a zero byte: four letters plus three bytes make 7,
// while the constructor without a length would stop at 4.
const std::string kFont("wOF2\0\1\2", 7);
// Defined after the strings it uses, since globals in one source file are initialised in the order
// they are defined.
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex},   {"app.js", kApp},
    {"style.css", "body{}"},  {"vendor/fonts/plex.woff2", kFont},
    {"vendor/xterm.js", "x"},
};

// What the app's no-cache wrapper does: the header is set before the file server runs.
RecordingWriter serve(const Handler& h, const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Each call has its own request and writer, so no header or status carries over from one case to
  // the next.
  Request r = makeRequest(method, path);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  RecordingWriter w;
  w.header().set("Cache-Control", "no-store, no-cache, must-revalidate");
  h(r, w);
  return w;
}

// The redirects are relative and resolve against the requested path: "vendor/" from "/vendor"
// leads to "/vendor/", and "../app.js" from "/app.js/" leads to "/app.js". "/vendor/" is a 404
// because the table has no index page under it and directories are not listed. "/vendor/../app.js"
// is refused too, not folded into "/app.js".
TEST(EmbeddedFiles, ServesTypesRedirectsAndMisses) {
  Handler h = embeddedFileServer(kFiles);
  struct Case {
    std::string path;
    int status;
    std::string type, body, location;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", kIndex, ""},
      {"/app.js", 200, "text/javascript; charset=utf-8", kApp, ""},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/vendor/fonts/plex.woff2", 200, "font/woff2", kFont, ""},
      {"/index.html", 301, "", "", "./"},
      {"/vendor", 301, "", "", "vendor/"},
      {"/app.js/", 301, "", "", "../app.js"},
      {"/vendor/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/api/unknown", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/vendor/../app.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    auto w = serve(h, "GET", c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    // An empty type or location in the table expects get to give an empty string, so redirects are
    // also checked for having no content type and the other answers for having no Location.
    EXPECT_EQ(w.sent.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.sent.get("Location"), c.location) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(w.sent.get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.sent.get("Accept-Ranges"), "bytes");
      EXPECT_FALSE(w.sent.get("Last-Modified").empty());
      EXPECT_FALSE(w.sent.get("Etag").empty());
      EXPECT_EQ(w.sent.get("Cache-Control"), "no-store, no-cache, must-revalidate");
    }
    if (c.status == 404) {
      // The file server's own errors go out without the caching headers.
      EXPECT_FALSE(w.sent.has("Cache-Control")) << c.path;
      EXPECT_FALSE(w.sent.has("Etag")) << c.path;
    }
  }
  // HEAD must announce the length GET would send, 28 bytes for this script, while the body stays
  // empty.
  auto head = serve(h, "HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent.get("Content-Length"), std::to_string(kApp.size()));
}

TEST(EmbeddedFiles, ConditionalRequestsAndRanges) {
  Handler h = embeddedFileServer(kFiles);
  // A plain GET comes first because the validators sent back in the table must be the ones this
  // handler produced.
  auto first = serve(h, "GET", "/app.js");
  const std::string etag = first.sent.get("Etag"), lastMod = first.sent.get("Last-Modified");
  const std::string size = std::to_string(kApp.size());
  // If-None-Match outranks If-Modified-Since: a tag that does not match gives 200 even though the
  // date alone would give 304. Range ends are inclusive, so "bytes=0-6" is the 7 bytes of
  // "console", and "bytes=8-" on 28 bytes answers "bytes 8-27/28". A stale If-Range drops the
  // range and sends the whole file. A start past the end gives 416 with the real size, while a
  // reversed range or an unknown unit gives 416 with a shorter text.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {{{"If-Modified-Since", lastMod}}, 304, "", ""},
      {{{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200, kApp, ""},
      {{{"If-None-Match", etag}}, 304, "", ""},
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", lastMod}}, 200, kApp, ""},
      {{{"Range", "bytes=0-6"}}, 206, "console", "bytes 0-6/" + size},
      {{{"Range", "bytes=8-"}},
       206,
       kApp.substr(8),
       "bytes 8-" + std::to_string(kApp.size() - 1) + "/" + size},
      {{{"Range", "bytes=-3"}}, 206, kApp.substr(kApp.size() - 3), ""},
      {{{"Range", "bytes=0-6"}, {"If-Range", "\"stale\""}}, 200, kApp, ""},
      {{{"Range", "bytes=500-"}}, 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {{{"Range", "bytes=6-2"}}, 416, "invalid range\n", ""},
      {{{"Range", "lines=1-2"}}, 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    auto w = serve(h, "GET", "/app.js", c.headers);
    std::string what = c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(w.body, c.body) << what;
    // An empty contentRange leaves the header unchecked, as in the suffix row "bytes=-3", where
    // only status, body and length are compared.
    if (!c.contentRange.empty()) {
      EXPECT_EQ(w.sent.get("Content-Range"), c.contentRange) << what;
    }
    // A 304 loses the headers that describe a body but keeps the caching header set before the
    // handler ran.
    if (c.status == 304) {
      EXPECT_FALSE(w.sent.has("Content-Type"));
      EXPECT_FALSE(w.sent.has("Content-Length"));
      EXPECT_EQ(w.sent.get("Cache-Control"), "no-store, no-cache, must-revalidate");
    }
    if (c.status == 206) {
      EXPECT_EQ(w.sent.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// Gives each test its own tree. The served root is a subdirectory of base_, so secret.txt lies
// outside the root but still inside what TearDown deletes.
class DiskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directories.
    base_ = std::filesystem::temp_directory_path() /
            ("bf-static-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left, since create_symlink fails
    // if the link already exists.
    std::filesystem::remove_all(base_);
    root_ = base_ / "static";
    std::filesystem::create_directories(root_ / "sub");
    write(root_ / "index.html", "<p>v1</p>");
    write(root_ / "app.js", kApp);
    write(base_ / "secret.txt", "outside");
    // Three kinds of link: a file link that leaves the root, one that stays inside, and a
    // directory link to the root's parent. The last makes a loop, which remove_all does not enter
    // because it deletes links without following them.
    std::filesystem::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
    std::filesystem::create_symlink(root_ / "app.js", root_ / "alias.js");
    std::filesystem::create_directory_symlink(base_, root_ / "up");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  static void write(const std::filesystem::path& p, const std::string& s) {
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the next request reads it.
    std::ofstream(p, std::ios::binary) << s;
  }
  std::filesystem::path base_, root_;
};

TEST_F(DiskFiles, ReadsAfreshAndRefusesEverythingOutside) {
  Handler h = diskFileServer(root_.string());
  EXPECT_EQ(serve(h, "GET", "/").body, "<p>v1</p>");
  // The same handler must now serve the new text, which shows that it keeps no copy of the first.
  write(root_ / "index.html", "<p>v2</p>");
  EXPECT_EQ(serve(h, "GET", "/").body, "<p>v2</p>");

  // Escapes are tried through a file link, a directory link, dot-dot segments and an absolute path
  // after extra slashes. The last matters because joining an absolute path with std::filesystem
  // replaces the root instead of extending it.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/app.js", 200, kApp},
      {"/alias.js", 200, kApp},  // a link that stays inside is fine
      {"/escape.txt", 404, "404 page not found\n"},
      {"/up/secret.txt", 404, "404 page not found\n"},
      {"/../secret.txt", 404, "404 page not found\n"},
      {"/sub/../../secret.txt", 404, "404 page not found\n"},
      {"//" + (base_ / "secret.txt").string(), 404, "404 page not found\n"},
      {"/sub/", 404, "404 page not found\n"},
      {"/nothing.css", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = serve(h, "GET", c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }

  // Last-Modified is the file's own time, and drives If-Modified-Since.
  timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets access and modification time to 1000000000 seconds after the epoch, which is 01:46:40 GMT
  // on 9 September 2001.
  ASSERT_EQ(::utimes((root_ / "app.js").c_str(), times), 0);
  auto w = serve(h, "GET", "/app.js");
  EXPECT_EQ(w.sent.get("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
  EXPECT_EQ(
      serve(h, "GET", "/app.js", {{"If-Modified-Since", "Sun, 09 Sep 2001 01:46:40 GMT"}}).status,
      304);
  // A date one second older than the file counts as modified, so the comparison is exact to the
  // second.
  EXPECT_EQ(
      serve(h, "GET", "/app.js", {{"If-Modified-Since", "Sun, 09 Sep 2001 01:46:39 GMT"}}).status,
      200);

  // A root that does not exist is no error when the handler is made; it shows as a 404 on each
  // request.
  Handler missing = diskFileServer((base_ / "no-such-dir").string());
  EXPECT_EQ(serve(missing, "GET", "/").status, 404);
}

}  // namespace
}  // namespace bf::http
