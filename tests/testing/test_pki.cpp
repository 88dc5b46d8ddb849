/*
 * Builds a two-level certificate chain in memory with OpenSSL: a self-signed authority, then a
 * server certificate signed with the authority's key. make_cert() serves both and picks the
 * extensions by role, and the results leave as PEM text. A step that check() finds failed throws,
 * and the smart pointers release what was made so far.
 */
#include "testing/test_pki.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmar::testing {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const noexcept { X509_free(c); }
};
struct FreeBio {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertPtr = std::unique_ptr<X509, FreeCert>;
using BioPtr = std::unique_ptr<BIO, FreeBio>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context names issuer and subject because some values are computed from them: "hash" for the
// key identifier is taken from the subject's public key, which must already be set.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free. The position -1
  // appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed; issuer_key must then be the key that belongs to
// it. `names` is used only when `ca` is false.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                  bool ca, const std::string& names = {}) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // For a self-signed certificate this copies its own subject, so the subject name has to be
  // filled in before.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all fields and extensions above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string pem_of_cert(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM cert");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, without a terminating zero, so the text is copied
  // by length before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of_key(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Without a cipher or passphrase the key is written unencrypted, so a server can load it without
  // a prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki make_test_pki(const std::string& server_names) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  // The serials 1 and 2 differ because both certificates carry the same issuer name.
  auto ca = make_cert(ca_key.get(), "Corvane Test CA", nullptr, ca_key.get(), 1, true);
  auto server = make_cert(server_key.get(), "test server", ca.get(), ca_key.get(), 2, false, server_names);
  return TestPki{pem_of_cert(ca.get()), pem_of_cert(server.get()), pem_of_key(server_key.get())};
}

}  // namespace velmar::testing
