/*
 * Computes Argon2id hashes with libsodium, writes them as PHC strings, and reads such strings back
 * to check a password. Checking takes two steps: parse_phc_digest turns the text into a PhcDigest,
 * then verify_argon2id_digest recomputes the hash with the salt and costs found there and
 * compares. The parser accepts more than can be computed, such as other algorithm names or several
 * lanes, and the verifier turns those down with an error.
 */
#include "support/password_hash.hpp"

#include <charconv>
#include <limits>

#include <sodium.h>

namespace velmar::support {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

int value_of(char c) {
  // The position is the six-bit value: A is 0, a is 26, 0 is 52 and / is 63. The padding sign = is
  // not in the alphabet, so it gives -1.
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A decimal without sign, leading zeros or overflow.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    // Without a further separator the rest is the last part. Empty parts are kept, so $a gives an
    // empty part and then a.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string encode_base64_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 16 bytes give 66 / 3 = 22 characters, 32 bytes
  // give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Two or four bits can be left, and zeros fill them up on the right. The byte 0xFF gives / for
  // its first six bits and w (110000) for the last two.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text) {
  // One character beyond a group of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // With /w the four spare bits are zero and 0xFF comes back; /x would yield the same byte with a
  // spare bit set and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray trailing bits
  return out;
}

std::expected<void, std::string> argon2id_hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> password,
                                               std::span<const std::uint8_t> salt, std::uint32_t memory_kib,
                                               std::uint32_t passes) {
  ensure_sodium();
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES) return std::unexpected("Argon2id 盐长度必须是 16 字节");
  if (out.size() < crypto_pwhash_argon2id_BYTES_MIN) return std::unexpected("Argon2id 输出长度过短");
  // Widened before multiplying: 4194304 KiB is 2^32 bytes and would wrap to 0 in 32 bits.
  const unsigned long long memory = static_cast<unsigned long long>(memory_kib) * 1024ULL;
  if (passes < crypto_pwhash_argon2id_OPSLIMIT_MIN || memory < crypto_pwhash_argon2id_MEMLIMIT_MIN ||
      memory > crypto_pwhash_argon2id_MEMLIMIT_MAX) {
    return std::unexpected("Argon2id 参数超出范围");
  }
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                    salt.data(), passes, static_cast<std::size_t>(memory), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected("Argon2id 计算失败（内存不足）");
  }
  return {};
}

std::expected<std::string, std::string> argon2id_phc_digest(std::span<const std::uint8_t> password,
                                                            std::span<const std::uint8_t, kArgon2SaltBytes> salt) {
  SecretBuffer hash(32);
  if (auto r = argon2id_hash(hash.bytes(), password, salt); !r) return std::unexpected(r.error());
  return "$argon2id$v=" + std::to_string(kArgon2Version) + "$m=" + std::to_string(kArgon2MemoryKib) +
         ",t=" + std::to_string(kArgon2Passes) + ",p=" + std::to_string(kArgon2Lanes) + "$" +
         encode_base64_unpadded(salt) + "$" + encode_base64_unpadded(hash.bytes());
}

std::expected<PhcDigest, std::string> parse_phc_digest(std::string_view text) {
  const auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  // The leading $ makes the first field empty; from index 2 on, i moves past each optional field
  // that is there.
  auto fields = split(text, '$');
  if (fields.size() < 2 || !fields[0].empty()) return fail("PHC 摘要必须以 $ 开头");
  PhcDigest d;
  const auto id = fields[1];
  if (id.empty() || id.size() > 32) return fail("PHC 算法标识无效");
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return fail("PHC 算法标识无效");
  }
  d.algorithm = std::string(id);
  std::size_t i = 2;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = parse_decimal(fields[i].substr(2));
    if (!v || (*v != 19 && *v != 16)) return fail("Argon2 版本无效");
    d.version = *v;
    ++i;
  }
  // Unpadded Base64 contains no =, so a field with one must be the parameters. Without one the
  // defaults stay and the field is read as the salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    bool seen_m = false, seen_t = false, seen_p = false, seen_keyid = false, seen_data = false;
    for (auto param : split(fields[i], ',')) {
      const auto eq = param.find('=');
      if (eq == std::string_view::npos) return fail("PHC 参数格式无效");
      const auto name = param.substr(0, eq);
      const auto value = param.substr(eq + 1);
      const auto number = [&](bool& seen, std::uint32_t& field) -> bool {
        if (seen) return false;
        seen = true;
        auto v = parse_decimal(value);
        if (!v) return false;
        field = *v;
        return true;
      };
      const auto blob = [&](bool& seen, std::optional<std::vector<std::uint8_t>>& field, std::size_t max) -> bool {
        if (seen) return false;
        seen = true;
        auto v = decode_base64_unpadded(value);
        if (!v || v->size() > max) return false;
        field = std::move(*v);
        return true;
      };
      // Stays false for an unknown name, which is then refused like a repeated or malformed
      // parameter.
      bool ok = false;
      if (name == "m")
        ok = number(seen_m, d.memory_kib);
      else if (name == "t")
        ok = number(seen_t, d.passes);
      else if (name == "p")
        ok = number(seen_p, d.lanes);
      else if (name == "keyid")
        ok = blob(seen_keyid, d.key_id, 8);
      else if (name == "data")
        ok = blob(seen_data, d.data, 32);
      if (!ok) return fail("PHC 参数无效");
    }
    ++i;
  }
  // Checked for defaults too. Argon2 needs 8 KiB per lane: m=15 with p=2 is refused, m=16 passes.
  if (d.lanes < 1 || d.lanes > 0xFFFFFF || d.passes < 1 || static_cast<std::uint64_t>(d.memory_kib) < 8ULL * d.lanes) {
    return fail("Argon2 参数超出标准范围");
  }
  // By position only: the next field is the salt, the one after it the hash, and the text may end
  // before either.
  if (i < fields.size()) {
    auto salt = decode_base64_unpadded(fields[i]);
    if (!salt) return fail("PHC 盐编码无效");
    d.salt = std::move(*salt);
    ++i;
  }
  if (i < fields.size()) {
    auto hash = decode_base64_unpadded(fields[i]);
    if (!hash || hash->size() < 10 || hash->size() > 64) return fail("PHC 哈希编码或长度无效");
    d.hash = std::move(*hash);
    ++i;
  }
  if (i != fields.size()) return fail("PHC 摘要字段过多");
  return d;
}

std::expected<bool, std::string> verify_argon2id_digest(const PhcDigest& digest,
                                                        std::span<const std::uint8_t> password) {
  if (digest.algorithm != "argon2id") return std::unexpected("只允许 Argon2id 摘要");
  // Comes before the parameter check, so an incomplete digest is a mismatch even when its version
  // or lanes could not be computed.
  if (!digest.salt || !digest.hash) return false;
  // libsodium computes Argon2id v19 with one lane and a 16-byte salt, without secret or data.
  if (digest.version != 19 || digest.lanes != 1 || digest.key_id || digest.data ||
      digest.salt->size() != kArgon2SaltBytes || digest.hash->size() < crypto_pwhash_argon2id_BYTES_MIN) {
    return std::unexpected("不支持的 Argon2id 摘要参数");
  }
  // Argon2 mixes the output length into the hash, so it has to be computed at the stored length,
  // not cut to it.
  SecretBuffer computed(digest.hash->size());
  if (auto r = argon2id_hash(computed.bytes(), password, *digest.salt, digest.memory_kib, digest.passes); !r) {
    return std::unexpected(r.error());
  }
  return constant_time_equal(computed.bytes(), *digest.hash);
}

}  // namespace velmar::support
