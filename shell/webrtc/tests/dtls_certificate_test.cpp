#include "dtls_certificate.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace {

// SHA-256 of the certificate's DER, as a peer checks it.
std::string der_fingerprint(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!cert) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  X509_free(cert);
  std::string out = "sha-256 ";
  char part[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(part, sizeof part, i ? ":%02X" : "%02X", digest[i]);
    out += part;
  }
  return out;
}

TEST(DtlsCertificate, IsNewEachTimeAndNamedByItsOwnDigest) {
  auto first = corvane::fresh_dtls_certificate();
  auto second = corvane::fresh_dtls_certificate();
  ASSERT_FALSE(first.pem.empty());
  EXPECT_EQ(first.fingerprint, der_fingerprint(first.pem));
  EXPECT_NE(first.fingerprint, second.fingerprint);
  EXPECT_NE(first.pem.find("PRIVATE KEY"), std::string::npos);
}

// The DTLS decoder takes it as its own: what it reports is what it was given,
// key included (which is why the SDP's fingerprint cannot be read from it).
TEST(DtlsCertificate, IsTakenByTheDtlsDecoder) {
  gst_init(nullptr, nullptr);
  GstElement* decoder = gst_element_factory_make("dtlssrtpdec", nullptr);
  if (!decoder) GTEST_SKIP() << "no dtlssrtpdec";
  auto certificate = corvane::fresh_dtls_certificate();
  g_object_set(decoder, "connection-id", "certificate-test", nullptr);
  g_object_set(decoder, "pem", certificate.pem.c_str(), nullptr);
  gchar* pem = nullptr;
  g_object_get(decoder, "pem", &pem, nullptr);
  EXPECT_EQ(der_fingerprint(pem ? pem : ""), certificate.fingerprint);
  g_free(pem);
  gst_object_unref(gst_object_ref_sink(decoder));
}

}  // namespace
