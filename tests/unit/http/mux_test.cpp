/*
 * Checks route choice, redirects and the header map in memory, without a socket. A made-up request
 * goes through Mux::serve into a RecordingWriter, and the test then reads the status, body and
 * headers from that writer. Each route answers with its own label, so the body tells which pattern
 * won.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "support.h"

namespace bf::http {
namespace {

using testing::makeRequest;
using testing::RecordingWriter;

// The lambda keeps its own copy of name, since the handler outlives this call.
Handler named(std::string name) {
  return [name](Request&, ResponseWriter& w) { writeText(w, 200, name); };
}

// Patterns ending in a slash cover a subtree; the others match one path. Without "/" there is no
// catch-all, so unmatched paths can reach the 404.
Mux routeTable(bool withRoot) {
  Mux m;
  m.handle("/api/pods", named("pods"));
  m.handle("/api/pod/", named("pod"));
  m.handle("/api/", named("api"));
  m.handle("/api/portforward", named("pf-collection"));
  m.handle("/api/portforward/", named("pf-item"));
  m.handle("/api/costs", named("costs"));
  m.handle("/api/costs/services", named("costs-services"));
  if (withRoot) m.handle("/", named("static"));
  return m;
}

TEST(Mux, RoutesExactPrefixAndLongestMatch) {
  struct Case {
    std::string path, query;
    int status;
    std::string body, location;
  } cases[] = {
      {"/api/pods", "", 200, "pods", ""},
      {"/api/pods/x", "", 200, "api", ""},  // an exact pattern has no subtree
      {"/api/pod/ns/web-1/logs", "", 200, "pod", ""},
      {"/api/pod/", "", 200, "pod", ""},
      {"/api/other", "", 200, "api", ""},  // longest matching prefix wins
      {"/api/portforward", "", 200, "pf-collection", ""},
      {"/api/portforward/8080", "", 200, "pf-item", ""},
      {"/api/costs/services", "", 200, "costs-services", ""},
      {"/api/costs/other", "", 200, "api", ""},
      {"/app.js", "", 200, "static", ""},
      {"/api/pod", "a=1&b=2", 301, "", "/api/pod/?a=1&b=2"},
      {"/api", "", 301, "", "/api/"},
      // Unclean paths are sent to their clean form, query kept.
      {"//api/pods", "", 301, "", "/api/pods"},
      {"/api/./pods", "q=1", 301, "", "/api/pods?q=1"},
      {"/static/../api/pods", "", 301, "", "/api/pods"},
      {"/x/../a b", "", 301, "", "/a%20b"},
      {"/api/pod//x/", "", 301, "", "/api/pod/x/"},
  };
  Mux m = routeTable(true);
  for (const auto& c : cases) {
    Request r = makeRequest("GET", c.path, c.query);
    RecordingWriter w;
    m.serve(r, w);
    EXPECT_EQ(w.status, c.status) << c.path;
    // Redirect rows are judged by status and Location alone.
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body) << c.path;
    }
    // Checked for 200 rows too: a missing header reads as "", so a stray Location would fail.
    EXPECT_EQ(w.sent.get("Location"), c.location) << c.path;
  }
}

TEST(Mux, UnmatchedWithoutRootIsPlainNotFound) {
  Mux m = routeTable(false);
  // "/apix" shares letters with "/api/" but lies outside it: prefixes match at the slash.
  for (std::string path : {"/", "/index.html", "/apix"}) {
    Request r = makeRequest("GET", path);
    RecordingWriter w;
    m.serve(r, w);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(Headers, CaseInsensitiveOrderedAndCanonical) {
  Headers h;
  h.add("x-trace-id", "1");
  h.add("X-TRACE-ID", "2");
  h.add("content-type", "a");
  // get returns the first of several values, while values returns them in the order added.
  EXPECT_EQ(h.get("X-Trace-Id"), "1");
  EXPECT_EQ(h.values("x-trace-id"), (std::vector<std::string>{"1", "2"}));
  // set replaces what was there, unlike add.
  h.set("Content-Type", "b");
  EXPECT_EQ(h.values("content-type"), (std::vector<std::string>{"b"}));
  // The name was added as x-trace-id and is stored in canonical form.
  EXPECT_EQ(h.all().front().first, "X-Trace-Id");
  h.del("X-TRACE-ID");
  EXPECT_FALSE(h.has("x-trace-id"));
  EXPECT_EQ(h.get("missing"), "");
}

}  // namespace
}  // namespace bf::http
