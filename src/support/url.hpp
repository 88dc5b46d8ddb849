#pragma once
// Absolute URLs read the way web browsers read them (the WHATWG URL rules) for the schemes
// the system speaks: http, https, ws, wss. Hosts come out lower-cased, IPv4 hosts in their
// dotted form whatever way they were written ("127.1", "0x7f.0.0.1", "2130706433"), IPv6
// hosts compressed between brackets. Boost.URL reads RFC 3986 and would keep "127.1" as a
// name, so the host rules are ours; Boost.URL parses and prints the IPv6 addresses.
//
// Not covered: international domain names (a host with a byte above 0x7F is refused rather
// than converted to its ASCII form) and relative references (there is never a base URL).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::support {

// Empty: an authority whose host is the empty text ("x://", "x:///p"), which a URL without
// an authority ("x:/p") does not have; each writes back as it was read.
enum class UrlHostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

struct ParsedUrl {
  std::string scheme;    // lower case, without ':'
  bool special = false;  // http, https, ws, wss, ftp, file
  std::string username;  // as written (percent-encoded)
  std::string password;
  UrlHostKind host_kind = UrlHostKind::None;
  // serialized: "example.com", "127.0.0.1", "[::1]", an opaque host percent-encoded; empty for
  // kinds None and Empty
  std::string host;
  std::optional<std::uint16_t> port;    // absent when not written or equal to the scheme's default
  std::string path;                     // "/..." for special schemes
  std::optional<std::string> query;     // without '?'; present (maybe empty) when '?' was written
  std::optional<std::string> fragment;  // without '#'

  bool has_host() const { return host_kind != UrlHostKind::None && !host.empty(); }
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The port a connection uses: the written one, else the scheme's default (0 when none).
  std::uint16_t effective_port() const;
  // The host as a connection needs it: without the brackets of an IPv6 address.
  std::string connect_host() const;
  // Path and query as the target of an HTTP request line.
  std::string request_target() const;
  // The whole URL in its serialized form.
  std::string href() const;
};

struct UrlError {
  std::string reason;  // e.g. "invalid IPv4 address"
};

std::expected<ParsedUrl, UrlError> parse_url(std::string_view text);

// "localhost" (any case; the parser has lower-cased it), 127.0.0.0/8 or ::1.
bool is_loopback_host(const ParsedUrl& url);

// Percent-encoding, the one encoder and decoder of URL parts, query values and file URIs.
// Plus: a blank is "+" (application/x-www-form-urlencoded), the encoder writes it so unless
// `keep` takes the blank, and the decoder reads every "+" as a blank.
enum class BlankAs { Percent, Plus };
// The bytes an encoding writes as they are.
using KeptByte = bool (*)(unsigned char);
// Every byte that `keep` refuses becomes "%XX", upper-case hexadecimal.
std::string percent_encode(std::string_view bytes, KeptByte keep, BlankAs blank = BlankAs::Percent);
// The unreserved characters of URIs: A-Z, a-z, 0-9 and "-._~".
bool is_url_unreserved(unsigned char c);
// "%XX" becomes its byte; a "%" without two hexadecimal digits after it stays as it is.
std::string percent_decode(std::string_view text, BlankAs blank = BlankAs::Percent);

}  // namespace velmar::support
