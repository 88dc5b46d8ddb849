#include "remote_control/transport/dtls_fingerprint.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

namespace velmar::remote_control {
namespace {

std::string hex_pairs(std::uint8_t fill) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i) out += ':';
    out += digits[fill >> 4];
    out += digits[fill & 15];
  }
  return out;
}

TEST(DtlsFingerprint, ReadFromTheDescriptionWhenItNamesOne) {
  CertificateFingerprint ab{};
  ab.fill(0xAB);
  const std::string line = "a=fingerprint:sha-256 " + hex_pairs(0xAB);
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<CertificateFingerprint> want;
  };
  const std::vector<Case> cases{
      {"session level", "v=0\r\n" + line + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", ab},
      {"every media level, the same", "v=0\r\nm=video 9\r\n" + line + "\r\nm=application 9\r\n" + line + "\r\n", ab},
      {"algorithm in capitals, lower-case hex",
       "v=0\r\na=fingerprint:SHA-256 " + std::string(hex_pairs(0xAB)).replace(0, 2, "ab") + "\r\n", ab},
      {"another algorithm beside it", "v=0\r\na=fingerprint:sha-1 00:11\r\n" + line + "\r\n", ab},
      {"none", "v=0\r\nm=application 9\r\n", std::nullopt},
      {"only another algorithm", "v=0\r\na=fingerprint:sha-1 00:11\r\n", std::nullopt},
      {"two different ones", "v=0\r\n" + line + "\r\na=fingerprint:sha-256 " + hex_pairs(0xCD) + "\r\n", std::nullopt},
      {"31 bytes", "v=0\r\na=fingerprint:sha-256 " + hex_pairs(0xAB).substr(3) + "\r\n", std::nullopt},
      {"not hex", "v=0\r\na=fingerprint:sha-256 " + std::string(hex_pairs(0xAB)).replace(0, 2, "ZZ") + "\r\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdp_sha256_fingerprint(c.sdp), c.want);
  }
}

TEST(DtlsFingerprint, CertificateDigestIsOverTheDerBytes) {
  const std::string der = "\x30\x82\x01\x0a some certificate bytes";
  char b64[128];
  sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  std::string body(b64);
  body.insert(16, "\n");  // PEM wraps its lines
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\n" +
      body + "\n-----END CERTIFICATE-----\n";
  CertificateFingerprint want{};
  crypto_hash_sha256(want.data(), reinterpret_cast<const unsigned char*>(der.data()), der.size());
  EXPECT_EQ(pem_certificate_sha256(pem), want);
  EXPECT_EQ(pem_certificate_sha256("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), std::nullopt);
  EXPECT_EQ(pem_certificate_sha256("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"), std::nullopt);
}

}  // namespace
}  // namespace velmar::remote_control
