#pragma once
// Small HTTP helpers shared by the server, the multiplexer and the file servers.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace bf::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" (the form every HTTP date header uses).
std::string formatHttpDate(std::time_t t);
// Accepts the IMF-fixdate form and the two obsolete forms HTTP still allows.
std::optional<std::time_t> parseHttpDate(std::string_view s);

// Percent-decoding; nullopt on a malformed escape. With plusIsSpace, "+" decodes to " "
// (query strings).
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// Escapes a decoded path for use in a Location header ("/" and sub-delimiters kept).
std::string escapePath(std::string_view path);
// Rooted, with "." and ".." resolved and repeated slashes folded; a trailing slash is kept.
std::string cleanPath(std::string_view path);

// Splits r.target into the decoded path and the raw query as the server does; false for
// a target that names no path (the server answers 400).
bool decodeTarget(Request& r);
// Reads one request from bytes with the server's parser and limits; nullopt where the
// server would refuse it. For tests and fuzzing: the server reads from its sockets.
std::optional<Request> parseRequest(std::string_view raw, size_t maxHeaderBytes,
                                    size_t maxBodyBytes);

// A plain-text error answer: the text plus a newline, no sniffing, no stale length.
void httpError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void notFound(ResponseWriter& w);

}  // namespace bf::http
