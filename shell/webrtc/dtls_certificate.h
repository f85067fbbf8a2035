// A fresh certificate for a call's DTLS. GStreamer's DTLS elements share one
// certificate in the whole process unless they are given their own, so a
// call that moves to a new transport would show the far end the fingerprint
// it already knows: gateways then keep their old DTLS session and never
// answer the new one. A new certificate is what tells them to start over.
#pragma once

#include <string>

namespace corvane {

struct DtlsCertificate {
  // The certificate and its private key, both in PEM, as the DTLS elements'
  // "pem" property takes them.
  std::string pem;
  // For the SDP: "sha-256 AB:CD:...". webrtcbin 1.22 reads the fingerprint
  // from the "pem" property, and for a certificate given that way it hashes
  // the private key's lines with the certificate's: the SDP must carry this
  // one instead.
  std::string fingerprint;
};

// A self-signed ECDSA P-256 certificate; empty when OpenSSL fails.
DtlsCertificate fresh_dtls_certificate();

}  // namespace corvane
