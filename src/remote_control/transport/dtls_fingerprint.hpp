#pragma once
// The SHA-256 certificate fingerprints that bind a session to its DTLS connection: read from a
// description's a=fingerprint lines and computed from the certificates the connection uses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::remote_control {

using CertificateFingerprint = std::array<std::uint8_t, 32>;

// The sha-256 fingerprint that a description names (session or media level); nothing when it
// names none, names two different ones, or one is not 32 colon-separated hex bytes.
std::optional<CertificateFingerprint> sdp_sha256_fingerprint(std::string_view sdp);

// SHA-256 of the DER bytes of the first CERTIFICATE block of a PEM text; nothing without one.
std::optional<CertificateFingerprint> pem_certificate_sha256(std::string_view pem);

// A fresh key (P-256) and self-signed certificate, as certificate and private key in PEM;
// empty when it cannot be made.
std::string generate_dtls_certificate_pem();

// Both ends as this side's descriptions name them, each checked against the certificate the
// DTLS connection actually uses.
struct DtlsFingerprints {
  CertificateFingerprint local{};
  CertificateFingerprint remote{};
};

}  // namespace velmar::remote_control
