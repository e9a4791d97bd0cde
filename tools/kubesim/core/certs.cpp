/*
 * Builds a throwaway certificate authority in memory with OpenSSL, issues one server and one
 * client certificate from it, and hands everything back as PEM text. Keys and certificates are
 * held in owning pointers, so an early return on any error frees what was made so far. The CA has
 * to come first, because both leaf certificates take their issuer name, key identifier and
 * signature from it. A separate helper turns random bytes into hex text.
 */
#include "core/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace bf::kubesim {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

Error sslError(const std::string& what) { return Error("certificate generation failed: " + what); }

Result<KeyPtr> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return sslError("EC key");
  return KeyPtr(k, EVP_PKEY_free);
}

// The context lets values such as "hash" and "keyid:always" be computed from the subject's and
// issuer's certificates. X509_add_ext stores a copy, so the extension is freed here whether or not
// adding it worked.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct Subject {
  const char* cn;
  const char* org;  // may be null
};

// issuer == nullptr makes a self-signed CA.
Result<CertPtr> makeCert(EVP_PKEY* key, const Subject& subj, X509* issuer, EVP_PKEY* issuerKey,
                         bool serverAuth) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return sslError("X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Positive random serial: verifiers reject negative ones.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  // 127 bits leave the top bit of a 16-byte integer clear, which keeps the serial positive.
  if (!bn || !BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return sslError("serial");
  }
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (subj.org) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subj.org), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subj.cn), -1, -1, 0);
  // A self-signed certificate is its own signer, so the subject name must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (!issuer) {
    ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok &&
         addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    // Hashes the public key set above; the leaves' authority key identifier is later read from
    // this extension.
    ok = ok && addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok &&
         addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok &&
         addExt(cert.get(), signer, NID_ext_key_usage, serverAuth ? "serverAuth" : "clientAuth");
    ok = ok && addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (serverAuth) {
      // Clients match the host they dialled against these names, so connecting by another address
      // or name fails verification.
      ok = ok && addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
  }
  if (!ok) return sslError("extensions");
  // Signing comes last because the signature covers every field and extension set before it.
  if (X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) <= 0) return sslError("sign");
  return cert;
}

// Copies the bytes out, since the buffer belongs to the BIO and goes away with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> certPem(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), c) != 1) return sslError("PEM");
  return bioText(bio.get());
}

// With no cipher or passphrase given, the key is written unencrypted.
Result<std::string> keyPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("PEM");
  }
  return bioText(bio.get());
}

}  // namespace

// The CA's private key is not put into the result, so no further certificates can be issued from
// this CA after the return.
Result<Pki> generatePki() {
  auto caKey = newKey();
  if (!caKey) return caKey.error();
  auto ca = makeCert(caKey->get(), {"kubesim-ca", nullptr}, nullptr, nullptr, false);
  if (!ca) return ca.error();
  auto srvKey = newKey();
  if (!srvKey) return srvKey.error();
  auto srv = makeCert(srvKey->get(), {"kubesim", nullptr}, ca->get(), caKey->get(), true);
  if (!srv) return srv.error();
  auto cliKey = newKey();
  if (!cliKey) return cliKey.error();
  // Kubernetes reads the CN of a client certificate as the user and O as the group; system:masters
  // is its built-in superuser group.
  auto cli =
      makeCert(cliKey->get(), {"sim-admin", "system:masters"}, ca->get(), caKey->get(), false);
  if (!cli) return cli.error();
  Pki p;
  // All five conversions run before the first pass of the loop. Each pair is bound by value, so
  // the text can be moved out of it.
  for (auto [dst, r] : {std::pair{&p.caCertPem, certPem(ca->get())},
                        {&p.serverCertPem, certPem(srv->get())},
                        {&p.serverKeyPem, keyPem(srvKey->get())},
                        {&p.clientCertPem, certPem(cli->get())},
                        {&p.clientKeyPem, keyPem(cliKey->get())}}) {
    if (!r) return r.error();
    *dst = std::move(*r);
  }
  return p;
}

Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return Error("no random bytes available");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xa7 yields 10 and 7, hence "a7", so the result
  // is twice `bytes` long.
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace bf::kubesim
