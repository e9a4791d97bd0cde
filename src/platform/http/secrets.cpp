#include "platform/http/secrets.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/hex.h"

namespace bf::http {

namespace {

std::string toHex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kLowerHexDigits[p[i] >> 4]);
    out.push_back(kLowerHexDigits[p[i] & 0xf]);
  }
  return out;
}

}  // namespace

Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return toHex(buf.data(), buf.size());
}

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

bool constantTimeEquals(std::string_view secret, std::string_view guess) {
  // Every byte of the secret is compared against something (the guess's byte, or zero
  // past its end), and the lengths' difference is folded in: no early exit.
  unsigned diff = static_cast<unsigned>(secret.size() ^ guess.size());
  for (size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < guess.size() ? static_cast<unsigned char>(guess[i]) : 0;
    diff |= static_cast<unsigned char>(secret[i]) ^ g;
  }
  return diff == 0;
}

}  // namespace bf::http
