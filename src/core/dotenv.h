#pragma once
// Optional KEY=VALUE files that fill in environment variables not already set, and the
// one reader of our environment the features use.
#include <string>

namespace bf::core {

// Loads the file at path into the environment; variables already present (even
// empty) keep their values. A missing or unreadable file is silently skipped.
void loadDotEnv(const std::string& path);

// The variable's value, or "" when it is not set.
std::string envOr(const char* name);

}  // namespace bf::core
