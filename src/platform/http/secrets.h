#pragma once
// Small helpers for login secrets: random tokens, a one-way digest and a comparison
// whose time does not depend on where a guess goes wrong.
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace bf::http {

// `bytes` bytes from the system's random source, as lower-case hex.
Result<std::string> randomHex(size_t bytes);

// SHA-256 of the text, as lower-case hex.
std::string sha256Hex(std::string_view text);

// Whether `guess` equals `secret`. The time taken depends only on the secret's length,
// never on the guess's content or on how much of it matches.
bool constantTimeEquals(std::string_view secret, std::string_view guess);

}  // namespace bf::http
