// Reading a request the way the server does, from bytes instead of a socket.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/http.h"
#include "platform/http/http_util.h"

namespace bf::http {

bool decodeTarget(Request& r) {
  // A view into r.target, which must stay unchanged until the parts are copied out.
  std::string_view target = r.target;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    auto scheme = target.find("//");
    auto slash = target.find('/', scheme + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Split before decoding, so "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  r.rawQuery = q != std::string_view::npos ? std::string(target.substr(q + 1)) : std::string();
  auto decoded = percentDecode(rawPath, false);
  // The undecoded text must start with "/", so "%2Fa" is refused; "*" is the server-wide OPTIONS
  // target. On failure rawQuery has been set but path has not.
  if (!decoded || rawPath.empty() || (rawPath[0] != '/' && rawPath != "*")) return false;
  r.path = std::move(*decoded);
  return true;
}

std::optional<Request> parseRequest(std::string_view raw, size_t maxHeaderBytes,
                                    size_t maxBodyBytes) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  parser.body_limit(maxBodyBytes);
  // Lets one put() go on from the head into the body instead of stopping after each element.
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = 0;
  while (!parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec == bhttp::error::need_more) {
      // The bytes end here: a body that runs to the end of input is complete then.
      parser.put_eof(ec);
      if (ec) return std::nullopt;
      break;
    }
    if (ec) return std::nullopt;
    used += n;
    // No progress without an error would loop forever.
    if (n == 0 && !parser.is_done()) return std::nullopt;
  }
  auto msg = parser.release();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  if (!decodeTarget(r)) return std::nullopt;
  // add() keeps repeated fields as separate entries.
  for (const auto& f : msg) r.headers.add(f.name_string(), f.value());
  r.body = std::move(msg.body());
  return r;
}

}  // namespace bf::http
