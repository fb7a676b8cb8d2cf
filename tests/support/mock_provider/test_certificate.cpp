/*
 * Builds a self-signed TLS identity in memory with OpenSSL: a fresh P-256 key and an X.509 v3
 * certificate whose issuer is its own subject, carrying the given subject alternative names plus
 * CA and signing key usages, signed with SHA-256 and returned with its key as PEM text. Each
 * OpenSSL object is owned by a unique_ptr with a matching free functor, so whatever was made
 * before a failing check is freed as the exception unwinds. Any failed step throws
 * std::runtime_error with "test certificate: " before the step's name.
 */
#include "support/mock_provider/test_certificate.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestro::testing_support {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The memory BIO's data is not NUL-terminated, so the length BIO_get_mem_data returns bounds the
// copy of the whole buffer.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Parses the value in OpenSSL's extension config syntax, such as "critical,CA:TRUE"; the context
// names `cert` as both issuer and subject because the certificate signs itself, and with no config
// database the value cannot refer to named sections.
void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

}  // namespace

TlsIdentity make_test_certificate(const std::vector<std::string>& names) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version value 2 means X.509 v3, which the extensions added below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from five minutes before now to one hour after, so a client whose clock runs slightly
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kestro test"), -1, -1, 0);
  // Issuer equals subject, so a client that trusts this certificate as its root can check its
  // signature with its own key.
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  add_extension(cert.get(), NID_subject_alt_name, san);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Signed last, since the signature covers every field and extension set above.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  TlsIdentity identity;
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  identity.certificate_pem = bio_text(cert_bio.get());
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
        "key PEM");
  identity.private_key_pem = bio_text(key_bio.get());
  return identity;
}

}  // namespace kestro::testing_support
