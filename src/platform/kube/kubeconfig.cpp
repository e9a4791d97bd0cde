/*
 * Reads a kubeconfig YAML document, turns one of its contexts into connection settings and writes
 * the document back. load() and parse() keep the parsed document as a tree, together with the
 * directory that relative paths start from, and the other methods here work on that tree.
 * restConfig() follows names from context to cluster and user and reads the certificate files they
 * point to. setCurrentContext() changes the tree in memory, and write() puts it on disk by
 * swapping in a finished temporary file. inClusterConfig() builds the same settings from
 * environment variables and service account files instead.
 */
#include "platform/kube/kubeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/strings.h"
#include "platform/base/text.h"

namespace bf::kube {

// Holds the whole document rather than picked fields, so write() also emits keys that nothing here
// reads.
struct Kubeconfig::Tree {
  YAML::Node root;
};

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("open " + path + ": " + errnoText(errno));
  std::stringstream ss;
  // Inserting an empty file sets the fail bit on ss, not on f, so an empty file comes back as an
  // empty string and not as an error.
  ss << f.rdbuf();
  if (f.bad()) return Error("read " + path + ": " + errnoText(errno));
  return ss.str();
}

Result<std::string> base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Bits collect in acc, six per character, and a byte leaves whenever eight are ready. "TWFu":
  // T=19 and W=22 give 12 bits, 1238, and 1238 >> 4 is 77, 'M'; four bits stay for the next byte.
  // Old high bits shift out of the unsigned value harmlessly, as the mask keeps only eight.
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  bool padding = false;
  for (char c : in) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      pos++;
      continue;
    }
    if (c == '=') {
      padding = true;
      pos++;
      continue;
    }
    int v = val(c);
    // Data after a '=' is an error, like a character outside the alphabet. pos counts skipped
    // white space too, so the message gives the offset in the original text.
    if (v < 0 || padding) return Error("illegal base64 data at input byte " + std::to_string(pos));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
    pos++;
  }
  // Fewer than eight leftover bits are dropped, so "TQ" and "TQ==" both decode to "M".
  return out;
}

// A missing key, a null, a list and a map all read as "", so callers need a single emptiness test.
// The IsMap check comes first because yaml-cpp throws when a plain scalar is indexed by key.
std::string scalar(const YAML::Node& n, const char* key) {
  if (!n.IsMap()) return {};
  YAML::Node v = n[key];
  if (!v || !v.IsScalar()) return {};
  return v.Scalar();
}

// Case does not matter, so "True" counts as set; an absent key or other text, such as "1", is
// false.
bool flag(const YAML::Node& n, const char* key) {
  std::string s = toLower(scalar(n, key));
  return s == "true" || s == "yes" || s == "on";
}

// The entry named `name` of a named list ("clusters", "users", "contexts"): its inner
// map under `inner`, or an undefined node.
YAML::Node findNamed(const YAML::Node& root, const char* list, const char* inner,
                     const std::string& name, bool* found) {
  *found = false;
  if (!root.IsMap()) return YAML::Node();
  YAML::Node l = root[list];
  if (!l || !l.IsSequence()) return YAML::Node();
  for (const auto& e : l) {
    // With duplicate names the first entry wins.
    if (scalar(e, "name") == name) {
      *found = true;
      YAML::Node in = e[inner];
      // A matching entry without its inner map still counts as found and yields an empty map, so
      // the caller reports the missing field instead of a missing entry.
      return in ? in : YAML::Node(YAML::NodeType::Map);
    }
  }
  // Callers must go by *found, not by the node returned here.
  return YAML::Node();
}

// With baseDir "/etc/k", "certs/ca.pem" becomes "/etc/k/certs/ca.pem", and with HOME=/home/u
// "~/ca.pem" becomes "/home/u/ca.pem". Only a lone "~" or "~/" is expanded; "~bob/x" is joined to
// baseDir like other relative paths.
std::string resolvePath(const std::string& p, const std::string& baseDir) {
  if (p.empty() || p[0] == '/' || baseDir.empty()) return p;
  if (p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + p.substr(1);
  }
  return baseDir + "/" + p;
}

// Makes the folder absolute where getcwd succeeds, so paths resolved against it later do not
// depend on the working directory of that moment. From /work, "config" gives "/work" and
// "a/config" gives "/work/a".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  }
  if (slash == 0) return "/";
  std::string d = path.substr(0, slash);
  if (d[0] != '/') {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) d = std::string(buf) + "/" + d;
  }
  return d;
}

// Inline data wins over a file reference, as in other clients.
Result<std::string> dataOrFile(const YAML::Node& n, const char* dataKey, const char* fileKey,
                               const std::string& baseDir) {
  std::string data = scalar(n, dataKey);
  if (!data.empty()) {
    // Inline data that does not decode is an error; the file is not tried in its place.
    auto d = base64Decode(data);
    if (!d.ok()) return Error(std::string(dataKey) + ": " + d.error().text);
    return d;
  }
  std::string file = scalar(n, fileKey);
  // Neither key being set is a success with an empty string, meaning nothing is configured.
  if (file.empty()) return std::string();
  auto f = readFile(resolvePath(file, baseDir));
  if (!f.ok()) return Error(std::string(fileKey) + ": " + f.error().text);
  return f;
}

}  // namespace

Result<Kubeconfig> Kubeconfig::load(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto k = parse(*text, dirOf(path));
  // Only parse errors get the path in front, since readFile already names it in its own.
  if (!k.ok()) return Error(path + ": " + k.error().text);
  return k;
}

Result<Kubeconfig> Kubeconfig::parse(const std::string& yamlText, const std::string& baseDir) {
  Kubeconfig k;
  k.tree_ = std::make_shared<Tree>();
  k.baseDir_ = baseDir;
  try {
    k.tree_->root = YAML::Load(yamlText);
  } catch (const YAML::Exception& e) {
    return Error("invalid kubeconfig: " + std::string(e.what()));
  }
  // A reference, so that the assignment for an empty file replaces the root in the tree itself.
  YAML::Node& root = k.tree_->root;
  if (!root || root.IsNull()) {
    root = YAML::Node(YAML::NodeType::Map);  // an empty file is an empty configuration
  } else if (!root.IsMap()) {
    return Error("invalid kubeconfig: the document is not a mapping");
  }
  // The lookups treat a list of the wrong type as having no entries, so it is rejected here, where
  // the cause can still be named. A null list, as in "users:" with nothing after it, is accepted
  // as empty.
  for (const char* list : {"clusters", "users", "contexts"}) {
    YAML::Node l = root[list];
    if (l && !l.IsNull() && !l.IsSequence()) {
      return Error(std::string("invalid kubeconfig: \"") + list + "\" is not a list");
    }
  }
  return k;
}

std::string Kubeconfig::currentContext() const { return scalar(tree_->root, "current-context"); }

void Kubeconfig::setCurrentContext(const std::string& name) {
  tree_->root["current-context"] = name;
}

// Names come in document order, duplicates included; entries without a name are left out.
std::vector<std::string> Kubeconfig::contextNames() const {
  std::vector<std::string> out;
  YAML::Node l = tree_->root["contexts"];
  if (!l || !l.IsSequence()) return out;
  for (const auto& e : l) {
    std::string n = scalar(e, "name");
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

bool Kubeconfig::hasContext(const std::string& name) const {
  bool found = false;
  findNamed(tree_->root, "contexts", "context", name, &found);
  return found;
}

Result<RestConfig> Kubeconfig::restConfig(const std::string& contextOverride) const {
  const YAML::Node& root = tree_->root;
  std::string ctxName = contextOverride.empty() ? currentContext() : contextOverride;
  if (ctxName.empty()) return Error("current-context is not set");
  bool found = false;
  YAML::Node ctx = findNamed(root, "contexts", "context", ctxName, &found);
  if (!found) return Error("context " + quoteGo(ctxName) + " does not exist");

  std::string clusterName = scalar(ctx, "cluster");
  std::string userName = scalar(ctx, "user");
  if (clusterName.empty()) return Error("context " + quoteGo(ctxName) + " names no cluster");
  YAML::Node cluster = findNamed(root, "clusters", "cluster", clusterName, &found);
  if (!found) {
    return Error("context " + quoteGo(ctxName) + ": cluster " + quoteGo(clusterName) +
                 " does not exist");
  }
  // Stays null when the context names no user, which is allowed: the credential fields are then
  // left unset. A user that is named but absent is an error.
  YAML::Node user;
  if (!userName.empty()) {
    user = findNamed(root, "users", "user", userName, &found);
    if (!found) {
      return Error("context " + quoteGo(ctxName) + ": user " + quoteGo(userName) +
                   " does not exist");
    }
  }

  RestConfig c;
  c.host = scalar(cluster, "server");
  if (c.host.empty()) return Error("cluster " + quoteGo(clusterName) + " has no server defined");
  c.insecureSkipTLSVerify = flag(cluster, "insecure-skip-tls-verify");
  c.tlsServerName = scalar(cluster, "tls-server-name");
  c.proxyUrl = scalar(cluster, "proxy-url");
  auto ca = dataOrFile(cluster, "certificate-authority-data", "certificate-authority", baseDir_);
  if (!ca.ok()) return Error("cluster " + quoteGo(clusterName) + ": " + ca.error().text);
  c.caPem = std::move(*ca);

  if (user && user.IsMap()) {
    auto cert = dataOrFile(user, "client-certificate-data", "client-certificate", baseDir_);
    if (!cert.ok()) return Error("user " + quoteGo(userName) + ": " + cert.error().text);
    auto key = dataOrFile(user, "client-key-data", "client-key", baseDir_);
    if (!key.ok()) return Error("user " + quoteGo(userName) + ": " + key.error().text);
    c.clientCertPem = std::move(*cert);
    c.clientKeyPem = std::move(*key);
    // Every credential form present is copied, with no choice made between them. The token file is
    // only resolved to a path here, not read.
    c.bearerToken = scalar(user, "token");
    std::string tf = scalar(user, "tokenFile");
    if (!tf.empty()) c.tokenFile = resolvePath(tf, baseDir_);
    c.username = scalar(user, "username");
    c.password = scalar(user, "password");
    YAML::Node ex = user["exec"];
    if (ex && ex.IsMap()) {
      ExecConfig e;
      e.command = scalar(ex, "command");
      if (e.command.empty()) {
        return Error("user " + quoteGo(userName) + ": exec plugin has no command");
      }
      // A command with a path is relative to the kubeconfig; a bare name is looked up on PATH.
      if (e.command.find('/') != std::string::npos) e.command = resolvePath(e.command, baseDir_);
      YAML::Node args = ex["args"];
      if (args && args.IsSequence()) {
        // An argument that is not a scalar becomes an empty string, so the ones after it keep
        // their positions.
        for (const auto& a : args) e.args.push_back(a.IsScalar() ? a.Scalar() : std::string());
      }
      YAML::Node env = ex["env"];
      if (env && env.IsSequence()) {
        for (const auto& v : env) e.env.emplace_back(scalar(v, "name"), scalar(v, "value"));
      }
      e.apiVersion = scalar(ex, "apiVersion");
      e.installHint = scalar(ex, "installHint");
      e.provideClusterInfo = flag(ex, "provideClusterInfo");
      e.interactiveMode = scalar(ex, "interactiveMode");
      c.exec = std::move(e);
    }
  }
  c.namespace_ = scalar(ctx, "namespace");
  if (c.namespace_.empty()) c.namespace_ = "default";
  return c;
}

Status Kubeconfig::write(const std::string& path) const {
  // Follow a symlink to the file it names: the link stays, its target is replaced.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  // A new file is readable by its owner alone, because it can hold tokens and keys; an existing
  // file keeps its own permission bits.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // A file nobody may write is read-only on purpose, even for a privileged user.
    if (::access(target.c_str(), W_OK) != 0 || (mode & 0222) == 0) {
      return Error("open " + target + ": permission denied");
    }
  }
  std::string dir = dirOf(target);
  struct stat dst {};
  // Creating the temporary file and renaming it both change the folder, so write access to the
  // target alone is not enough.
  if (::stat(dir.c_str(), &dst) == 0 &&
      (::access(dir.c_str(), W_OK) != 0 || (dst.st_mode & 0222) == 0)) {
    return Error("write " + target + ": folder " + dir + " is not writable");
  }

  // Encoding comes before any file is created, so a failure here leaves nothing to clean up.
  std::string text;
  try {
    YAML::Emitter out;
    out << tree_->root;
    if (!out.good()) return Error("encode kubeconfig: " + out.GetLastError());
    text = std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Error("encode kubeconfig: " + std::string(e.what()));
  }

  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmpl = dir + "/.kubeconfig-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a mutable, NUL-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return Error("write " + target + ": " + errnoText(errno));
  std::string tmp(buf.data());
  auto fail = [&](const std::string& what) {
    // Saved first, as close and unlink may overwrite errno. This helper is for failures while fd
    // is still open; the later ones clean up on their own.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status(Error(what + " " + target + ": " + errnoText(e)));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the data: if 4096 of 5000 bytes go out, the next round sends the
    // remaining 904.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Error("write " + target + ": " + errnoText(errno));
  }
  // The rename swaps the file in one step, so a reader sees either the old content or the new,
  // never a mixture.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + target + ": " + errnoText(e));
  }
  return {};
}

Result<RestConfig> inClusterConfig(const std::string& saDir) {
  std::string dir = saDir.empty() ? "/var/run/secrets/kubernetes.io/serviceaccount" : saDir;
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string h = host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  RestConfig c;
  c.host = "https://" + h + ":" + port;
  c.tokenFile = dir + "/token";
  // The token is required, so failing to read it ends the call; the CA and the namespace file are
  // optional.
  auto token = readFile(c.tokenFile);
  if (!token.ok()) return token.error();
  c.bearerToken = std::string(trimSpace(*token));
  // Without a readable CA the system roots are used, as other in-cluster clients do.
  auto ca = readFile(dir + "/ca.crt");
  if (ca.ok()) c.caPem = std::move(*ca);
  auto ns = readFile(dir + "/namespace");
  // A missing or blank namespace file gives "default", the same fallback as in restConfig().
  c.namespace_ = ns.ok() && !trimSpace(*ns).empty() ? std::string(trimSpace(*ns)) : "default";
  return c;
}

}  // namespace bf::kube
