#pragma once
// Static file serving: from files compiled into the binary or from a directory on
// disk, with content types by extension, conditional requests (304) and single byte
// ranges (206). Embedded files carry the process start as Last-Modified and a content
// hash as ETag.
#include <span>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace bf::http {

struct EmbeddedFile {
  std::string_view path;  // relative, "index.html", "vendor/xterm.js"
  std::string_view data;
};

std::string contentTypeFor(std::string_view path);

// "/" serves index.html; a missing file answers 404 "404 page not found\n" as plain
// text.
Handler embeddedFileServer(std::span<const EmbeddedFile> files);
// Reads files afresh from `dir` on every request. Paths that leave the directory
// ("..", absolute, or symlinks pointing outside) answer 404.
Handler diskFileServer(std::string dir);

}  // namespace bf::http
