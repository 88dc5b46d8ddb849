/*
 * Tests URL parsing, writing and percent-encoding, mostly from tables. The host table serves
 * twice: once for the expected host and kind, and again as input for the round trip through
 * href(). The encode table also runs in both directions, while a separate decode table holds
 * escapes that the encoder would not write.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

// The kind is checked beside the host because an absent host and an empty one both read as "".
struct HostCase {
  const char* input;
  const char* host;
  UrlHostKind kind;
};
const HostCase kHostCases[] = {
    {"https://EXAMPLE.com/x", "example.com", UrlHostKind::Domain},
    {"http://127.1:8080/", "127.0.0.1", UrlHostKind::Ipv4},
    {"http://0x7f.0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
    {"http://2130706433/", "127.0.0.1", UrlHostKind::Ipv4},
    {"http://0177.0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
    {"http://127.0.0.1./", "127.0.0.1", UrlHostKind::Ipv4},
    {"ws://[0:0:0:0:0:0:0:1]:9/", "[::1]", UrlHostKind::Ipv6},
    {"wss://LocalHost/", "localhost", UrlHostKind::Domain},
    {"https://%6c%6fcalhost/", "localhost", UrlHostKind::Domain},
    {"http:\\\\127.0.0.1\\v1", "127.0.0.1", UrlHostKind::Ipv4},
    // Other schemes: an authority with an empty host is not the absence of one, and an opaque
    // host carries controls and non-ASCII bytes percent-encoded.
    {"x:////", "", UrlHostKind::Empty},
    {"x://", "", UrlHostKind::Empty},
    {"x:///p?q", "", UrlHostKind::Empty},
    {"x:/p", "", UrlHostKind::None},
    {"x:", "", UrlHostKind::None},
    {"p://\x01:", "%01", UrlHostKind::Opaque},
    {"p://a\x1f\x7f\x80"
     "b/",
     "a%1F%7F%80b", UrlHostKind::Opaque},
    {"foo://b\xc3\xbc"
     "cher/",
     "b%C3%BCcher", UrlHostKind::Opaque},
    {"foo://Host:21/x", "Host", UrlHostKind::Opaque},
};

TEST(Url, HostsAreReadTheWayBrowsersReadThem) {
  for (const auto& c : kHostCases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
  }
  // The first two slashes open an empty authority and the other two are the path. Writing must
  // keep all four, whereas x:/p has no authority and must not gain one.
  EXPECT_EQ(parse_url("x:////")->path, "//");
  EXPECT_EQ(parse_url("x:////")->href(), "x:////");
  EXPECT_EQ(parse_url("p://\x01:")->href(), "p://%01");
  EXPECT_EQ(parse_url("x:/p")->href(), "x:/p");
}

TEST(Url, RefusesWhatBrowsersRefuse) {
  // Several entries sit just past a limit: 256 does not fit the last byte of an address,
  // 0x100000000 needs 33 bits, and 99999 is above the highest port, 65535. Others give a port or a
  // user name without a host.
  for (const char* bad :
       {"", "/relative", "example.com", "http://", "http://exa mple.com/", "http://1.2.3.256/", "http://1.2.3.4.5/",
        "http://0x100000000/", "http://[::1/", "http://[::g]/", "http://host:99999/", "http://host:8a/",
        "http://user@/", "https://bücher.example/", "s://:2", "x://:", "x://u@:2/", "x://a b/", "x://a<b/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

TEST(Url, KeepsPartsAndDropsDefaultPorts) {
  auto url = parse_url("HTTPS://u:p@Example.com:443/a/./b/../c?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->has_credentials());
  // 443 is the default for https, so the port is left empty and effective_port() supplies it from
  // the scheme.
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->effective_port(), 443);
  // The single dot vanishes and the double dot removes b, so /a/./b/../c becomes /a/c.
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");

  auto bare = parse_url("http://h:8080");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->port, 8080);
  EXPECT_FALSE(bare->query.has_value());
  // A question mark with nothing after it gives an empty query, which differs from the absent one
  // above.
  EXPECT_EQ(parse_url("http://h/?")->query, "");
  EXPECT_FALSE(parse_url("http://@h/")->has_credentials());

  auto other = parse_url("mailto:someone");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_host());
  EXPECT_TRUE(parse_url("foo://Host/x")->has_host());
}

TEST(Url, LoopbackHosts) {
  for (const char* yes :
       {"http://localhost/", "http://127.0.0.1/", "http://127.255.0.9/", "http://127.1/", "http://[::1]/"})
    EXPECT_TRUE(is_loopback_host(*parse_url(yes))) << yes;
  // The check goes by the parsed host, not by how the text begins: 127.example is a domain, and an
  // IPv4-mapped IPv6 address does not count as loopback.
  for (const char* no : {"http://10.0.0.1/", "http://128.0.0.1/", "http://localhost.example/", "http://[::2]/",
                         "http://127.example/", "http://[::ffff:127.0.0.1]/"})
    EXPECT_FALSE(is_loopback_host(*parse_url(no))) << no;
}

// What a URL writes back reads as the same URL: parse, href(), parse again gives the same parts
// and the same text, for every URL these tables accept.
TEST(Url, WrittenUrlsReadBackTheSame) {
  std::vector<std::string> inputs;
  for (const auto& c : kHostCases) inputs.emplace_back(c.input);
  for (const char* more : {"HTTPS://u:p@Example.com:443/a/./b/../c?q#f", "http://h:8080", "http://h/?", "http://@h/",
                           "mailto:someone", "http://u@h/%2e/x?a b#c d", "ws://h/a/%2E%2E/b", "file:///tmp/x",
                           "file://localhost/etc", "x:#a#b", "http://[::1]:80/", "wss://h:443?"})
    inputs.emplace_back(more);
  for (const auto& input : inputs) {
    auto first = parse_url(input);
    ASSERT_TRUE(first.has_value()) << input << ": " << parse_url(input).error().reason;
    const std::string written = first->href();
    auto again = parse_url(written);
    ASSERT_TRUE(again.has_value()) << input << " -> " << written;
    // Compared with the first written text, not the input, since parsing may already have
    // normalised case, dots or a default port.
    EXPECT_EQ(again->href(), written) << input;
    EXPECT_EQ(again->scheme, first->scheme) << input;
    EXPECT_EQ(again->username, first->username) << input;
    EXPECT_EQ(again->password, first->password) << input;
    EXPECT_EQ(again->host_kind, first->host_kind) << input << " -> " << written;
    EXPECT_EQ(again->host, first->host) << input << " -> " << written;
    EXPECT_EQ(again->port, first->port) << input << " -> " << written;
    EXPECT_EQ(again->path, first->path) << input << " -> " << written;
    EXPECT_EQ(again->query, first->query) << input;
    EXPECT_EQ(again->fragment, first->fragment) << input;
  }
}

// Takes ~ out of the unreserved set and adds *, leaving the rest as it is.
bool form_unreserved(unsigned char c) { return is_url_unreserved(c) ? c != '~' : c == '*'; }
// Printable ASCII including the blank, which is therefore kept before any blank rule applies.
bool opaque_host_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E; }
// Keeps the slash so that path separators survive encoding.
bool file_path_byte(unsigned char c) { return is_url_unreserved(c) || c == '/'; }

// Read both ways: input must encode to encoded, and encoded must decode back to input under the
// same blank rule.
struct EncodeCase {
  std::string_view input;
  KeptByte keep;
  BlankAs blank;
  std::string_view encoded;
};
using namespace std::string_view_literals;
// Literals are split where a letter that is also a hex digit follows an escape; otherwise the c of
// cher would join \xbc. The sv suffix keeps a leading zero byte from ending the text.
const EncodeCase kEncodeCases[] = {
    {"", is_url_unreserved, BlankAs::Percent, ""},
    {"Az09-._~", is_url_unreserved, BlankAs::Percent, "Az09-._~"},
    {"a b/c:d@e", is_url_unreserved, BlankAs::Percent, "a%20b%2Fc%3Ad%40e"},
    {"p+q=r&s%", is_url_unreserved, BlankAs::Percent, "p%2Bq%3Dr%26s%25"},
    {"\x00\x1f\x7f\xff"sv, is_url_unreserved, BlankAs::Percent, "%00%1F%7F%FF"},
    {"b\xc3\xbc"
     "cher",
     is_url_unreserved, BlankAs::Percent, "b%C3%BCcher"},
    // Query values, form-encoded: a blank is "+", "*" stays and "~" does not.
    {"a b*c~d+e", form_unreserved, BlankAs::Plus, "a+b*c%7Ed%2Be"},
    // A kept blank stays a blank whatever the blank rule.
    {"a b\x01", opaque_host_byte, BlankAs::Plus, "a b%01"},
    {"/tmp/a b/\xe6\x96\x87.txt", file_path_byte, BlankAs::Percent, "/tmp/a%20b/%E6%96%87.txt"},
};

TEST(Url, PercentEncodesEveryByteTheSetRefuses) {
  for (const auto& c : kEncodeCases) {
    EXPECT_EQ(percent_encode(c.input, c.keep, c.blank), c.encoded) << c.input;
    EXPECT_EQ(percent_decode(c.encoded, c.blank), c.input) << c.encoded;
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const auto encoded = percent_encode(every_byte, is_url_unreserved);
  // 26 + 26 letters, 10 digits and 4 marks stay one character each; the other 190 bytes take
  // three, so the total is 636.
  EXPECT_EQ(encoded.size(), 66 + 3 * (256 - 66));
  EXPECT_EQ(percent_decode(encoded), every_byte);
}

struct DecodeCase {
  std::string_view input;
  BlankAs blank;
  std::string_view decoded;
};
// Decoding is a single pass: in %%41 the first sign has no two hex digits after it and stays, then
// %41 becomes A. With the plus rule a literal + turns into a blank, but the + decoded from %2B
// does not.
const DecodeCase kDecodeCases[] = {
    {"%41%2f%2F", BlankAs::Percent, "A//"},
    {"%e6%96%87", BlankAs::Percent, "\xe6\x96\x87"},
    // A broken escape stays as it was written.
    {"%", BlankAs::Percent, "%"},
    {"a%4", BlankAs::Percent, "a%4"},
    {"%zz%4g", BlankAs::Percent, "%zz%4g"},
    {"%%41", BlankAs::Percent, "%A"},
    {"a+b", BlankAs::Percent, "a+b"},
    {"a+b%2B+", BlankAs::Plus, "a b+ "},
    {"%00", BlankAs::Plus, "\x00"sv},
};

TEST(Url, PercentDecodingKeepsBrokenEscapes) {
  for (const auto& c : kDecodeCases) EXPECT_EQ(percent_decode(c.input, c.blank), c.decoded) << c.input;
}

}  // namespace
}  // namespace velmar::support
