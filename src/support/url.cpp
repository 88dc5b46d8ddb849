/*
 * Turns URL text into a ParsedUrl in one left-to-right pass and writes its parts back as text.
 * parse_url strips the input, reads the scheme and then cuts authority, path, query and fragment
 * off the front of one shrinking view. The scheme is settled first, because its special flag
 * decides whether backslashes count as slashes, how parse_host reads the host and whether the path
 * is normalized. The ParsedUrl methods and is_loopback_host rely on the forms the parser writes,
 * such as bracketed IPv6 and dotted IPv4, so a ParsedUrl filled in by hand has to follow them.
 */
#include "support/url.hpp"

#include <vector>

#include <boost/url/ipv6_address.hpp>

namespace velmar::support {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Expects the scheme in lower case. "file" has no default although it is special, so
// effective_port() gives 0 for it unless a port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// '%' is not in this set, so an opaque host keeps the escapes it already holds; the domain set
// below adds it.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, when a remaining '%' no longer starts an escape: "a%25b" decodes
// to "a%b" and is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// -1 marks a character that is no hexadecimal digit; callers test for it before they use the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of an IPv4 host: decimal, 0x-hexadecimal or 0-octal. Nothing when it is not a
// number; values are capped so that overflow cannot wrap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // A lone "0" stays decimal, because both prefixes need at least two characters. "010" is octal
  // and gives 8, while "08" fails at its second digit.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = -1;
    if (radix == 16)
      d = hex_value(c);
    else if (c >= '0' && c < static_cast<char>('0' + radix))
      d = c - '0';
    if (d < 0) return std::nullopt;
    // The cap below holds value at 2^40 or less, so this product stays under 2^45 and cannot wrap
    // 64 bits however long the part is.
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (1ULL << 40)) value = 1ULL << 40;  // far above any valid part
  }
  return value;
}

// Gives at least one part even for empty text, so callers may use back() at once; "1.2." gives
// "1", "2" and an empty last part. The views point into the text behind host and must not outlive
// it.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      break;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether parse_host reads a domain as IPv4, judged by the last part alone and ignoring
// one trailing dot. "a.1" says yes and is then refused by parse_ipv4, so it does not pass as a
// name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    // An all-digit part counts even when it is no valid number: "09" fails as octal, but still
    // sends the host to parse_ipv4, which refuses it.
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError{"invalid IPv4 address"});
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::unexpected(UrlError{"invalid IPv4 address"});
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError{"invalid IPv4 address"});
  // With n parts the last one fills the remaining 5 - n bytes, so for "127.1" the limit is 2^24.
  // The check for more than four parts keeps this shift between 8 and 32.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError{"invalid IPv4 address"});
  std::uint64_t address = numbers.back();
  // For "127.1" the address starts as 1 and gains 127 << 24, which is written out as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// What parse_host found; parse_url moves it into host_kind and host.
struct HostResult {
  UrlHostKind kind;
  std::string text;
};

std::expected<HostResult, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError{"invalid IPv6 address"});
    auto v6 = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(UrlError{"invalid IPv6 address"});
    return HostResult{UrlHostKind::Ipv6, "[" + v6->to_string() + "]"};
  }
  if (!special) {
    if (input.empty()) return HostResult{UrlHostKind::Empty, {}};
    for (unsigned char c : input)
      if (is_forbidden_host_code_point(c)) return std::unexpected(UrlError{"invalid host"});
    // The C0 control percent-encode set, as browsers write opaque hosts.
    return HostResult{UrlHostKind::Opaque,
                      percent_encode(input, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; })};
  }
  // Decoding comes before the checks, so that an escape cannot carry a delimiter into the name:
  // "a%2Fb" becomes "a/b" and is refused.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected(UrlError{"international domain names are not supported"});
    c = ascii_lower(c);
  }
  for (unsigned char c : domain)
    if (is_forbidden_domain_code_point(c)) return std::unexpected(UrlError{"invalid host"});
  if (domain.empty()) return std::unexpected(UrlError{"empty host"});
  // A name that ends in a number but is no IPv4 address is an error; it does not fall back to
  // being a domain.
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(v4.error());
    return HostResult{UrlHostKind::Ipv4, *v4};
  }
  return HostResult{UrlHostKind::Domain, std::move(domain)};
}

// '%' is not in the set, so escapes already in a path are not encoded twice: "%20" stays as it is,
// and a blank becomes "%20".
bool in_path_encode_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
         c == '}';
}

std::string percent_encode_path_segment(std::string_view seg) {
  return percent_encode(seg, [](unsigned char c) { return !in_path_encode_set(c); });
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// A dot may be written as %2e in either case, so the segment is lower-cased first; otherwise
// "/a/%2E./b" would keep its step to the parent.
bool is_double_dot(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = ascii_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Path of a special URL: backslashes are slashes, dot segments are resolved.
std::string normalize_special_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::string text(raw);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // True when the segment read last was a dot segment. Such an ending leaves an empty segment and
  // so a final slash: "/a/b/.." becomes "/a/".
  bool trailing = false;
  for (;;) {
    const auto slash = rest.find('/');
    const auto seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      // A step above the root is dropped: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      trailing = true;
    } else if (is_single_dot(seg)) {
      trailing = true;
    } else {
      segments.push_back(percent_encode_path_segment(seg));
      trailing = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  if (trailing) segments.emplace_back();
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::uint16_t ParsedUrl::effective_port() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string ParsedUrl::connect_host() const {
  // The size test keeps the subtraction from wrapping on a host shorter than its two brackets.
  if (host_kind == UrlHostKind::Ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

std::string ParsedUrl::request_target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (host_kind != UrlHostKind::None || scheme == "file") {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Success does not mean a web URL: "localhost:9" parses with the scheme "localhost" and the path
// "9", so a caller that needs http has to look at the scheme.
std::expected<ParsedUrl, UrlError> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  ParsedUrl url;
  std::size_t i = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected(UrlError{"relative URL without a base"});
  while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    url.scheme.push_back(ascii_lower(input[i++]));
  if (i >= input.size() || input[i] != ':') return std::unexpected(UrlError{"relative URL without a base"});
  ++i;
  url.special = is_special_scheme(url.scheme);
  std::string_view rest = std::string_view(input).substr(i);

  auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
  bool has_authority = false;
  // These schemes have an authority whatever number of slashes stands before it, even none:
  // "http:a.example/p" has the host "a.example". For file and the non-special schemes two slashes
  // open it.
  if (url.special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the credentials, so they may hold one themselves; the first ':' among them
    // starts the password.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      const auto colon = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::unexpected(UrlError{"credentials without a host"});
    }
    // The port starts at the first ':' outside an IPv6 address's brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        colon = k;
        break;
      }
    }
    const auto host_text = authority.substr(0, colon);
    // A port needs a host in every scheme ("s://:2" is refused like "http://:2"); only a
    // non-special URL may have an empty host.
    if (host_text.empty() && (colon != std::string_view::npos || (url.special && url.scheme != "file")))
      return std::unexpected(UrlError{"empty host"});
    if (!host_text.empty() || url.scheme != "file") {
      auto host = parse_host(host_text, url.special);
      if (!host) return std::unexpected(host.error());
      url.host_kind = host->kind;
      url.host = std::move(host->text);
      if (url.scheme == "file" && url.host == "localhost") {
        url.host.clear();
        url.host_kind = UrlHostKind::None;
      }
    }
    if (colon != std::string_view::npos) {
      const auto port_text = authority.substr(colon + 1);
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return std::unexpected(UrlError{"invalid port number"});
        // The bound is tested after each digit, so port is at most 65535 before the next
        // multiplication and 32 bits are enough. Leading zeros pass: "0080" is 80.
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::unexpected(UrlError{"invalid port number"});
      }
      if (!port_text.empty() && default_port(url.scheme) != static_cast<std::uint16_t>(port))
        url.port = static_cast<std::uint16_t>(port);
    }
  }

  std::size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
  const auto raw_path = rest.substr(0, path_end);
  url.path = url.special ? normalize_special_path(raw_path) : std::string(raw_path);
  rest.remove_prefix(path_end);
  if (!rest.empty() && rest.front() == '?') {
    const auto hash = rest.find('#');
    // In "?a=b#c" the '#' is at 4, so the query is the 3 characters from 1 on.
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
  return url;
}

bool is_loopback_host(const ParsedUrl& url) {
  switch (url.host_kind) {
    case UrlHostKind::Domain:
      return url.host == "localhost";
    case UrlHostKind::Ipv4:
      return url.host.starts_with("127.");
    case UrlHostKind::Ipv6:
      return url.host == "[::1]";
    default:
      return false;
  }
}

std::string percent_encode(std::string_view bytes, KeptByte keep, BlankAs blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // The byte has to be unsigned: as a negative char, c >> 4 would index outside kHex for bytes
  // from 0x80 up.
  for (unsigned char c : bytes) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank == BlankAs::Plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool is_url_unreserved(unsigned char c) {
  return is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_decode(std::string_view text, BlankAs blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && blank == BlankAs::Plus) {
      out.push_back(' ');
      continue;
    }
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte is not scanned again, so "%2541" gives "%41". It can be any byte, NUL
        // and ill-formed UTF-8 included, which callers have to expect.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace velmar::support
