/*
 * Creates a new self-signed ECDSA P-256 certificate on each call. It returns the certificate and
 * its key as PEM, plus the SHA-256 fingerprint line for the SDP. If any OpenSSL step fails, it
 * returns an empty DtlsCertificate. The unique_ptr aliases free the key, the certificate and the
 * memory buffer on every path.
 */
#include "dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace corvane {
namespace {

// Lets unique_ptr call an OpenSSL free function as its deleter.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

}  // namespace

DtlsCertificate fresh_dtls_certificate() {
  Key key(EVP_EC_gen("P-256"));
  Certificate cert(X509_new());
  if (!key || !cert) return {};
  // The peer checks the certificate against the fingerprint in our SDP, not
  // against a name or a chain: what matters is that it is new and valid now.
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return {};
  // Clearing the top bit keeps the DER integer positive.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  // The number is freed whether or not the copy into the certificate succeeded.
  BN_free(number);
  // The version value 2 means X.509 v3. Validity runs from one day before now to 30 days after.
  ok = ok && X509_set_version(cert.get(), 2) &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Issuer equals subject, and the key signs its own certificate.
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("corvane-dialer"), -1, -1, 0) &&
       X509_set_issuer_name(cert.get(), name) && X509_set_pubkey(cert.get(), key.get()) &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return {};
  Bio out(BIO_new(BIO_s_mem()));
  // The certificate and then the key, without encryption, go into one buffer.
  if (!out || !PEM_write_bio_X509(out.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return {};
  char* data = nullptr;
  // data points into out's buffer, so it is copied at the return, before out is freed.
  long size = BIO_get_mem_data(out.get(), &data);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the certificate alone, not the PEM text.
  if (size <= 0 || !X509_digest(cert.get(), EVP_sha256(), digest, &length)) return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string fingerprint = "sha-256 ";
  // Each byte becomes two upper-case hex digits, with colons between bytes: the 32 SHA-256 bytes
  // give 64 digits and 31 colons after "sha-256 ".
  for (unsigned int i = 0; i < length; ++i) {
    if (i) fingerprint += ':';
    fingerprint += hex[digest[i] >> 4];
    fingerprint += hex[digest[i] & 0xf];
  }
  return {std::string(data, static_cast<std::size_t>(size)), fingerprint};
}

}  // namespace corvane
