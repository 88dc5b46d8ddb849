/*
 * Turns minisign key and signature text into binary values and checks Ed25519 signatures with
 * libsodium. Keys and signatures take the same path: file_text removes an optional outer Base64
 * layer, lines_of splits the text, and base64_decode decodes the payload lines.
 * open_minisign_signature needs no package data, so a caller can act on the trusted comment early;
 * verify_minisign runs it first and then checks the data.
 */
#include "shell/minisign.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <sodium.h>

namespace velmar::shell {
namespace {

constexpr std::size_t kMaxSignatureFileBytes = 4096;

// The buffer rounds up with three spare bytes: 56 characters give room for 45 bytes and decode to
// 42. Line breaks within the text are skipped. Because the end pointer is null, libsodium fails on
// trailing characters it cannot decode instead of stopping quietly before them.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The views point into `text`, so the caller must keep that string alive while it uses the lines.
// A final newline adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

// The file's text: as given when it starts with the comment line, else decoded from Base64.
std::optional<std::string> file_text(std::string_view text) {
  // The limit applies to the text as received, before decoding, and so also bounds the decode
  // buffer.
  if (text.size() > kMaxSignatureFileBytes) return std::nullopt;
  if (text.starts_with("untrusted comment:")) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace

std::string_view display_message(MinisignError e) {
  switch (e) {
    case MinisignError::InvalidKey:
      return "更新公钥无效";
    case MinisignError::InvalidSignature:
      return "更新包签名格式无效";
    case MinisignError::UnsupportedAlgorithm:
      return "更新包签名算法不受支持";
    case MinisignError::KeyIdMismatch:
      return "更新包签名不是由配置的公钥签发";
    case MinisignError::BadSignature:
      return "更新包签名校验失败";
    case MinisignError::BadTrustedComment:
      return "更新包签名的可信注释校验失败";
  }
  return "更新包签名校验失败";
}

std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text) {
  auto file = file_text(text);
  if (!file) return std::unexpected(MinisignError::InvalidKey);
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(MinisignError::InvalidKey);
  auto raw = base64_decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The exact size is what lets the copies
  // below fill both arrays without running over.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(MinisignError::InvalidKey);
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<MinisignSignature, MinisignError> open_minisign_signature(const MinisignPublicKey& key,
                                                                        std::string_view signature) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected(MinisignError::BadSignature);
  auto file = file_text(signature);
  if (!file) return std::unexpected(MinisignError::InvalidSignature);
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(MinisignError::InvalidSignature);
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The indexing and copies below
  // rely on this check.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(MinisignError::InvalidSignature);
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return std::unexpected(MinisignError::UnsupportedAlgorithm);
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected(MinisignError::KeyIdMismatch);
  MinisignSignature opened;
  opened.prehashed = prehashed;
  std::copy(sig->begin() + 10, sig->end(), opened.signature.begin());
  opened.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a 20-byte comment makes an 84-byte message. Line endings were already removed by lines_of
  // and are not part of it.
  std::vector<std::uint8_t> signed_comment(opened.signature.begin(), opened.signature.end());
  signed_comment.insert(signed_comment.end(), opened.trusted_comment.begin(), opened.trusted_comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(MinisignError::BadTrustedComment);
  }
  return opened;
}

std::expected<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                                          std::span<const std::uint8_t> data) {
  auto opened = open_minisign_signature(key, signature);
  if (!opened) return std::unexpected(opened.error());
  int verified;
  if (opened->prehashed) {
    // The digest length is an input to BLAKE2b itself, so a shorter buffer would give a different
    // hash, not a truncated one, and verification would fail.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(opened->signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(opened->signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(MinisignError::BadSignature);
  return std::move(opened->trusted_comment);
}

}  // namespace velmar::shell
