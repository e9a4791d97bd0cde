#pragma once
// A feature's routes. Each feature folder exports one table of these; app/app.cpp
// joins the tables in the route table's order. Handlers answer success themselves and
// return failures as values, which one place turns into the JSON error answer.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace bf::core {

class Server;

// An error answer: the status and the text of {"error": text}.
struct HttpError {
  int status = 500;
  std::string text;
};

// What a handler returns: done (it answered) or the error to answer with.
class [[nodiscard]] Reply {
 public:
  Reply() = default;
  Reply(HttpError e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err_.has_value(); }
  const HttpError& error() const { return *err_; }

 private:
  std::optional<HttpError> err_;
};

inline HttpError httpError(int status, std::string text) {
  return HttpError{status, std::move(text)};
}

using RouteHandler = std::function<Reply(http::Request&, http::ResponseWriter&)>;

struct Route {
  std::string pattern;
  // Methods the route accepts; empty accepts any. Another method gets 405 with
  // "GET required", "POST required", "DELETE required" (one method) or
  // "method not allowed" (several).
  std::vector<std::string> methods;
  RouteHandler handler;
};

using RouteTable = std::vector<Route>;

// A handler that works on the server record, and its binding to one server.
using ServerHandler = Reply (*)(Server& s, http::Request& r, http::ResponseWriter& w);
inline RouteHandler on(Server& s, ServerHandler h) {
  return [&s, h](http::Request& r, http::ResponseWriter& w) { return h(s, r, w); };
}

// The 405 text for a route that accepts `methods`: "GET required", "POST required",
// "DELETE required" for one of those, else "method not allowed".
std::string methodRefusal(const std::vector<std::string>& methods);

// For handlers whose other checks come before the method's (a grammar error answers
// 400 whatever the method): the 405 when the request's method is not one of
// `methods`, else nothing.
std::optional<HttpError> refuseMethod(const http::Request& r, std::vector<std::string> methods);

}  // namespace bf::core
