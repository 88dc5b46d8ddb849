/*
 * Tests the text and byte helpers: both base64 forms, UTF-8 checks and trimming, and the buffer
 * that takes over a secret string. The base64 tests grow a byte vector one element per round to
 * cover each length from 0 to 69, and the fixed tables pin exact outputs and error kinds.
 */
#include <gtest/gtest.h>

#include "support/base64url.hpp"
#include "support/secret_buffer.hpp"
#include "support/utf8.hpp"

namespace velmar::support {
namespace {

// The length comes from the view, so a plain literal ends at its first zero byte.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Url, RoundTripsEveryLengthWithoutPadding) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    const auto text = encode_base64url(data);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(decode_base64url(text).value(), data);
    // Appending after the checks means round n sees n bytes; the first values are 250, 31 and 68,
    // the sum cut to eight bits.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
  // The 16 bits split into 62, 63 and, with two zero bits added, 60, which gives the characters -,
  // _ and 8.
  EXPECT_EQ(encode_base64url(bytes("\xfb\xff")), "-_8");
}

// RFC 4648's vectors, and the two characters where the alphabets differ.
TEST(Base64Padded, StandardAlphabetWithPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(encode_base64_padded(bytes(data)), text) << text;
  // The same bits as the URL-safe form, for every length.
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    std::string url = encode_base64url(data);
    // Swaps the two differing characters, then pads to a multiple of four: two left over gain two
    // signs, three gain one.
    for (char& c : url) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (url.size() % 4 != 0) url += '=';
    EXPECT_EQ(encode_base64_padded(data), url) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
}

// The eight-byte ASCII scan hands over at a word boundary; a bad byte in any place is found.
TEST(Utf8, ValidityAcrossTheAsciiFastPath) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '\xff';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    text[at] = 'a';
    text.replace(at, 1, "\u00e9");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
    text.resize(text.size() - 1);  // a cut sequence at the end
    // The text had grown to 21 bytes. Below 19 the byte cut off is a plain a; at 19 it is the
    // second half of the accented letter, leaving 0xC3 alone.
    EXPECT_EQ(is_valid_utf8(text), at < 19) << at;
  }
}

TEST(Base64Url, RefusesNonCanonicalText) {
  // One leftover character holds six bits, too few for a byte. AB carries 12 bits of which 8
  // count, and its last four are 0001 instead of zero, so a second spelling of the same byte is
  // refused.
  const std::pair<const char*, Base64Error> cases[] = {
      {"AA==", Base64Error::InvalidCharacter}, {"+/8", Base64Error::InvalidCharacter},
      {"AB C", Base64Error::InvalidCharacter}, {"A", Base64Error::InvalidLength},
      {"AAAAA", Base64Error::InvalidLength},   {"AB", Base64Error::NonCanonical},
      {"AAB", Base64Error::NonCanonical},
  };
  for (const auto& [text, error] : cases) {
    auto r = decode_base64url(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  EXPECT_TRUE(decode_base64url("AA").has_value());
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndFindsControlCharacters) {
  EXPECT_EQ(trim_unicode_white_space("\u3000\t a b\u00a0\u2029"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\u200bx\u200b"), "\u200bx\u200b");  // not White_Space
  EXPECT_EQ(trim_unicode_white_space(" \u2000 "), "");
  EXPECT_TRUE(contains_control_char("a\u009f"));
  EXPECT_FALSE(contains_control_char("a\u00a0\ufeff"));
  // The explicit length keeps the zero byte; a bare literal would stop after a.
  EXPECT_TRUE(contains_control_char(std::string("a\0b", 3)));
  EXPECT_TRUE(contains_control_char("\x7f"));
}

TEST(Utf8, CountsScalarsOfValidTextOnly) {
  EXPECT_EQ(utf8_scalar_count("此电脑ab").value(), 5u);
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(SecretBuffer, TakesAndWipesItsSource) {
  std::string source = "correct horse battery";
  auto secret = SecretBuffer::take_string(source);
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(secret.view(), "correct horse battery");
  EXPECT_TRUE(constant_time_equal(secret.bytes(), secret.clone().bytes()));
  EXPECT_FALSE(constant_time_equal(secret.bytes(), std::span<const std::uint8_t>{}));
  secret.clear();
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace velmar::support
