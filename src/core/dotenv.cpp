#include "core/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/base/strings.h"

namespace bf::core {

void loadDotEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;  // e.g. a directory: nothing readable
  const std::string content = buf.str();
  for (const std::string& piece : split(content, "\n")) {
    std::string_view line = trimSpace(piece);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Present-but-empty counts as set: the shell's environment always wins.
    if (std::getenv(key.c_str()) != nullptr) continue;
    // The environment cannot hold a NUL byte; such a line fails to set, like any
    // other failure to set, and is skipped rather than cut short.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string_view::npos) {
      continue;
    }
    ::setenv(key.c_str(), std::string(value).c_str(), 0);
  }
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace bf::core
