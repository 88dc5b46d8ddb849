/*
 * Brings two textual forms of a certificate's identity, SDP attribute lines and a PEM block, to
 * the same 32-byte array, so that plain equality compares them. The functions keep no state and
 * answer unusable input with nullopt. The SDP path cuts the text into lines and hands each sha-256
 * value to a strict hex parser; the PEM path decodes the base64 body and hashes the bytes.
 */
#include "remote_control/transport/dtls_fingerprint.hpp"

#include <string>

#include <sodium.h>

namespace velmar::remote_control {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

int hex_value(char c) {
  c = lower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<CertificateFingerprint> parse_hex_pairs(std::string_view text) {
  // "AB:CD:..." : 32 pairs, 31 colons.
  if (text.size() != 32 * 3 - 1) return std::nullopt;
  // The length is now exactly 95, so the highest index read below is 31 * 3 + 1 = 94 and the loop
  // needs no bounds checks.
  CertificateFingerprint out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[i * 3]);
    const int lo = hex_value(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no colon after it; index 95 would be past the end.
    if (i < 31 && text[i * 3 + 2] != ':') return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<CertificateFingerprint> sdp_sha256_fingerprint(std::string_view sdp) {
  constexpr std::string_view kAttribute = "a=fingerprint:";
  std::optional<CertificateFingerprint> found;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // The last line may lack a newline: npos + 1 wraps to 0, which would read the same text
    // forever.
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    line = trim(line);
    if (!line.starts_with(kAttribute)) continue;
    line.remove_prefix(kAttribute.size());
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // Another hash is skipped, but a malformed sha-256 line below rejects the whole description.
    if (!equals_ignoring_case(line.substr(0, space), "sha-256")) continue;
    auto value = parse_hex_pairs(trim(line.substr(space + 1)));
    if (!value) return std::nullopt;
    // Session and media level may repeat one fingerprint; only a differing value is a conflict.
    if (found && *found != *value) return std::nullopt;
    found = value;
  }
  return found;
}

std::optional<CertificateFingerprint> pem_certificate_sha256(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto b = pem.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto body_start = b + kBegin.size();
  const auto e = pem.find(kEnd, body_start);
  if (e == std::string_view::npos) return std::nullopt;
  const std::string body(pem.substr(body_start, e - body_start));
  // Base64 turns four characters into at most three bytes, so the text's own length is always
  // enough room.
  std::string der(body.size(), '\0');
  std::size_t der_len = 0;
  // Line breaks inside the body are ignored; with a null end pointer, any other leftover character
  // makes the decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), body.data(), body.size(), " \t\r\n",
                        &der_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      der_len == 0)
    return std::nullopt;
  CertificateFingerprint out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(der.data()), der_len);
  return out;
}

}  // namespace velmar::remote_control
