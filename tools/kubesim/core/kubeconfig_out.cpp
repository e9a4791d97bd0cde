/*
 * Builds the kubeconfig text for a running simulator and provides the file write that suits it.
 * Both users reach the same cluster entry, one by bearer token and one by client certificate, and
 * each context picks one of them. Certificates and keys go in as base64 of their PEM text, so the
 * result needs no files beside it.
 */
#include "core/kubeconfig_out.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bf::kubesim {

std::string base64(std::string_view data) {
  // Every 3 bytes, or part of them, become 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the + 1. For 4 bytes this reserves 4 * 2 + 1 = 9; the call returns 8 and the resize
  // drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string kubeconfigYaml(const std::string& serverUrl, const Pki& pki, const std::string& token) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "apiVersion" << YAML::Value << "v1";
  e << YAML::Key << "kind" << YAML::Value << "Config";
  e << YAML::Key << "clusters" << YAML::Value << YAML::BeginSeq;
  e << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "kubesim";
  e << YAML::Key << "cluster" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "server" << YAML::Value << serverUrl;
  e << YAML::Key << "certificate-authority-data" << YAML::Value << base64(pki.caCertPem);
  e << YAML::EndMap << YAML::EndMap << YAML::EndSeq;
  e << YAML::Key << "users" << YAML::Value << YAML::BeginSeq;
  e << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "sim-token";
  e << YAML::Key << "user" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "token" << YAML::Value << token << YAML::EndMap << YAML::EndMap;
  e << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "sim-cert";
  e << YAML::Key << "user" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "client-certificate-data" << YAML::Value << base64(pki.clientCertPem);
  e << YAML::Key << "client-key-data" << YAML::Value << base64(pki.clientKeyPem);
  e << YAML::EndMap << YAML::EndMap << YAML::EndSeq;
  e << YAML::Key << "contexts" << YAML::Value << YAML::BeginSeq;
  // The names on the right must equal the user names written above, since a context finds its user
  // by name.
  for (const auto& [ctx, user] : {std::pair{"sim", "sim-token"}, {"sim-cert", "sim-cert"}}) {
    e << YAML::BeginMap << YAML::Key << "name" << YAML::Value << ctx;
    e << YAML::Key << "context" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "cluster" << YAML::Value << "kubesim";
    e << YAML::Key << "user" << YAML::Value << user;
    e << YAML::Key << "namespace" << YAML::Value << "default";
    e << YAML::EndMap << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::Key << "current-context" << YAML::Value << "sim";
  e << YAML::Key << "preferences" << YAML::Value << YAML::BeginMap << YAML::EndMap;
  e << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

Status writeFileAtomic(const std::string& path, const std::string& text) {
  // Same folder, so the rename stays within one file system; the process id keeps two processes
  // from sharing a temporary file.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  // Mode 0600 is given at creation, so the content is not readable by other users even while it is
  // being written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error("cannot write " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the write before any byte is taken; trying again is correct. Short
    // writes are handled by advancing `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("cannot write " + tmp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error, and then the rename is skipped, so the old file at path
  // stays whole.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("cannot write " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace bf::kubesim
