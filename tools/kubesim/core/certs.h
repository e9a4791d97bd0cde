#pragma once
// The certificates of one kubesim run: a CA made at start-up, a server certificate for
// 127.0.0.1 and localhost, and the admin client certificate, all signed by the CA.
#include <string>

#include "platform/base/result.h"

namespace bf::kubesim {

struct Pki {
  std::string caCertPem;
  std::string serverCertPem;
  std::string serverKeyPem;
  std::string clientCertPem;  // CN sim-admin, O system:masters
  std::string clientKeyPem;
};

Result<Pki> generatePki();

// Random bytes from the system's generator, as lowercase hex (2 characters a byte).
Result<std::string> randomHex(size_t bytes);

}  // namespace bf::kubesim
