#pragma once
// Small text helpers the standard library lacks.
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// Trims Unicode-agnostic ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string toLower(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Go's %q: double-quoted with Go escapes.
std::string quoteGo(std::string_view s);
// Percent-encoding for URL path segments and query values.
std::string urlEscapePath(std::string_view s);
std::string urlEscapeQuery(std::string_view s);
// Decodes %XX escapes; a malformed escape is kept as written. urlUnescape is for
// paths ("+" stays "+"); urlUnescapeQuery also turns "+" into a space.
std::string urlUnescape(std::string_view s);
std::string urlUnescapeQuery(std::string_view s);

}  // namespace bf
