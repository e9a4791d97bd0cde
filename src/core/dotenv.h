#pragma once
// Optional KEY=VALUE files that fill in environment variables not already set.
#include <string>

namespace bf::core {

// Loads the file at path into the environment; variables already present (even
// empty) keep their values. A missing or unreadable file is silently skipped.
void loadDotEnv(const std::string& path);

}  // namespace bf::core
