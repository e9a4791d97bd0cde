#pragma once
// A check of each request's head, run by the server before it reads any of the body:
// who sends it, whether it may have a body and how large. A refused request costs the
// size of its head, however large a body it announces.
//
//   http::Server server(http::withHeadCheck(handler, check), opts);
//
// The server finds the check inside the handler it is given, so a server without one
// works as before.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.h"

namespace bf::http {

// What a server decides from a request's head.
struct HeadDecision {
  // Non-zero: answer with this status, these headers and this body, then close the
  // connection; the request's body is never read.
  int status = 0;
  Headers headers;
  std::string body;
  // A lower bound than ServerOptions::maxBodyBytes for this request's body; a larger
  // one is answered 413 without being read.
  std::optional<size_t> maxBodyBytes;
  // Kept until the request's handler has returned, or until the request failed (a slot
  // of something counted, released by its destructor).
  std::shared_ptr<void> hold;
};

// Sees the request without its body (method, target, path, query, headers, peer). Runs
// on the server's I/O thread: it must be quick and must not block.
using HeadCheck = std::function<HeadDecision(const Request& head)>;

// A handler that carries its head check; the server runs `check` on every head and
// `handler` on every request that passed it.
struct HeadCheckedHandler {
  Handler handler;
  HeadCheck check;
  void operator()(Request& r, ResponseWriter& w) const { handler(r, w); }
};

inline Handler withHeadCheck(Handler handler, HeadCheck check) {
  return HeadCheckedHandler{std::move(handler), std::move(check)};
}

}  // namespace bf::http
