/*
 * Makes P-256 keys with X.509 certificates and returns them both as PEM text and as live OpenSSL
 * objects. A call without an issuer gives a self-signed CA; passing that Cert back as the issuer
 * gives a leaf it has signed, so the CA has to be made first. The shared pointers carry OpenSSL's
 * own free functions, so copies of a Cert share one key and one certificate.
 */
#pragma once
// Throw-away certificates for TLS tests, made in memory.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace bf::http::testing {

struct Cert {
  std::string certPem, keyPem;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// Parses value in OpenSSL's config syntax. X509_add_ext stores a copy, so the extension is freed
// here.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

// A CA when `issuer` is null; otherwise a leaf signed by it, valid for 127.0.0.1.
inline Cert makeCert(const std::string& cn, const std::vector<std::string>& orgs,
                     const Cert* issuer) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  c.cert.reset(X509_new(), X509_free);
  X509* x = c.cert.get();
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  // One counter per process, so certificates of the same issuer get different serials.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Starts an hour back to tolerate clock differences and ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& o : orgs) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A CA is its own issuer, so its issuer name equals its subject.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (!issuer) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    addExt(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Must follow every change to x, because the signature covers the fields and extensions.
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());

  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  // Points into the BIO's memory, so it is copied out before BIO_free.
  char* data;
  long n = BIO_get_mem_data(b, &data);
  c.certPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  c.keyPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  return c;
}

}  // namespace bf::http::testing
