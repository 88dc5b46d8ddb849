/*
 * Checks a WebRTC transport configuration and its ICE servers, and turns wildcard UDP bind
 * addresses into concrete ones. Everything rests on two text parsers, one for numeric socket
 * addresses and one for ICE URLs; neither looks up a host name. Validation only accepts or refuses
 * a bind address, so a wildcard passes it and is replaced later by the resolution step, which
 * parses the text again. Failures come back as values, the first one found ending the check. No
 * state is kept between calls.
 */
#include "remote_control/transport/config_checks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

// Only A to Z change, whatever the locale, so the bytes of non-ASCII UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_turn_url(std::string_view url) {
  const std::string lower = ascii_lower(url);
  return lower.starts_with("turn:") || lower.starts_with("turns:");
}

// A numeric socket address: "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
  bool ipv6 = false;
  std::string ip;  // as written, without brackets
  std::uint16_t port = 0;
  bool unspecified = false;
};

// Decimal digits only: no sign, no spaces. Port 0 is accepted here; a caller that cannot use it
// must refuse it itself.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits give at most 99999, so the sum below cannot overflow; "65536" gets through the
  // loop and is refused by the range check after it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    // The bracket must be followed by a colon: "[::1]" and "[::1]5000" are both refused, since a
    // port is mandatory.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    // inet_pton needs a NUL-terminated string, which a view into the middle of the text is not,
    // hence the copy.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
    out.ipv6 = true;
    out.unspecified = IN6_IS_ADDR_UNSPECIFIED(&a6);
  } else {
    // Splitting at the last colon leaves an unbracketed IPv6 text such as "::1:80" with the host
    // "::1", which the IPv4 parse then refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    // inet_pton accepts only the dotted quad with four parts, as wanted here.
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
    // Zero is the same in network and host order, so no conversion is needed.
    out.unspecified = a4.s_addr == 0;
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.ip = std::string(host);
  out.port = *p;
  return out;
}

// The reverse of parse_socket_address: IPv6 gets its brackets back, so that the port's colon stays
// distinct from those of the address.
std::string format_socket_address(bool ipv6, const std::string& ip, std::uint16_t port) {
  return ipv6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

// Accepted ICE URL forms: scheme ":" host [":" port] ["?transport=" udp|tcp].
bool ice_url_syntax_ok(std::string_view url, std::string& why) {
  // The first colon ends the scheme: "turn:host:3478" gives "turn" and leaves "host:3478".
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    why = "缺少协议";
    return false;
  }
  const std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") {
    why = "不支持的协议 " + scheme;
    return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  // The query is cut off before the host is examined, so the host and port checks never see it.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.find('@') != std::string_view::npos || rest.find('/') != std::string_view::npos) {
    why = "主机无效";
    return false;
  }
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "主机无效";
      return false;
    }
    // The host keeps its brackets here; they only mark where the port may begin.
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        why = "主机无效";
        return false;
      }
      port = rest.substr(close + 2);
      if (!parse_port(port)) {
        why = "端口无效";
        return false;
      }
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (!parse_port(port) || *parse_port(port) == 0) {
      why = "端口无效";
      return false;
    }
  }
  // Reached with an empty host by a text such as "stun::3478", where only a port follows the
  // scheme.
  if (host.empty()) {
    why = "主机无效";
    return false;
  }
  // Refuses spaces and control characters. Without the cast, a signed char would make the bytes of
  // UTF-8 letters negative and refuse them too.
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= ' ') {
      why = "主机无效";
      return false;
    }
  if (!query.empty()) {
    // The whole query must match, so a second parameter after the transport is refused; a bare "?"
    // counts as no query.
    const std::string q = ascii_lower(query);
    if (q != "transport=udp" && q != "transport=tcp") {
      why = "参数无效";
      return false;
    }
  }
  return true;
}

}  // namespace

bool has_turn_url(const std::vector<IceServerConfig>& servers) {
  for (const auto& s : servers)
    for (const auto& u : s.urls)
      if (is_turn_url(u)) return true;
  return false;
}

std::expected<void, TransportError> validate_transport_config(const WebRtcTransportConfig& config) {
  if (config.ice_servers.size() > kMaxIceServers) return std::unexpected(TransportError::too_many_ice_servers());
  if (config.udp_bind_addresses.empty())
    return std::unexpected(TransportError::invalid_bind_address("至少需要一个本地 UDP 地址"));
  if (config.udp_bind_addresses.size() > kMaxBindAddresses)
    return std::unexpected(TransportError::too_many_bind_addresses());
  for (const auto& a : config.udp_bind_addresses)
    if (!parse_socket_address(a)) return std::unexpected(TransportError::invalid_bind_address(a));
  // The maximum itself is allowed; zero and negative durations are not.
  if (config.gathering_timeout <= std::chrono::nanoseconds::zero() || config.gathering_timeout > kMaxGatheringTimeout)
    return std::unexpected(TransportError::invalid_gathering_timeout());
  // The relay policy uses only relayed candidates, and those come from a TURN server.
  if (config.ice_policy == IcePolicy::Relay && !has_turn_url(config.ice_servers))
    return std::unexpected(TransportError::relay_requires_turn());
  return {};
}

std::expected<IceServerConfig, TransportError> check_ice_server(IceServerConfig server) {
  if (server.urls.empty()) return std::unexpected(TransportError::empty_ice_urls());
  if (server.urls.size() > kMaxIceUrlsPerServer)
    return std::unexpected(TransportError::invalid_ice_url("单个 ICE Server URL 数量过多"));
  // One TURN URL makes the whole server count as TURN, even when STUN URLs stand beside it.
  bool turn = false;
  for (const auto& u : server.urls) {
    const auto t = support::trim_ascii_white_space(u);
    if (t.empty() || u.size() > kMaxIceUrlBytes) return std::unexpected(TransportError::invalid_ice_url(u));
    turn = turn || is_turn_url(t);
  }
  // This must precede the credential rules: an empty username then does no harm to a STUN server,
  // but counts as missing for a TURN one.
  if (server.username && server.username->empty()) server.username.reset();
  if (server.credential && server.credential->empty()) server.credential.reset();
  if (server.username && server.username->size() > kMaxIceUsernameBytes)
    return std::unexpected(TransportError::username_too_long());
  if (server.credential && server.credential->size() > kMaxIceCredentialBytes)
    return std::unexpected(TransportError::credential_too_long());
  if (!turn && (server.username || server.credential))
    return std::unexpected(TransportError::unexpected_stun_credentials());
  if (turn && !(server.username && server.credential))
    return std::unexpected(TransportError::missing_turn_credentials());
  // Syntax comes last, so a server with both a malformed URL and wrong credentials reports the
  // credentials.
  for (const auto& u : server.urls) {
    std::string why;
    if (!ice_url_syntax_ok(support::trim_ascii_white_space(u), why))
      return std::unexpected(TransportError::invalid_ice_url(u + " (" + why + ")"));
  }
  return server;
}

// ---------------------------------------------------------------- bind addresses

std::optional<std::string> discover_local_udp_address(bool ipv6, const BindAddressDiscovery& discovery) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  // Large enough for either family; the length set below tells connect() which part is in use.
  sockaddr_storage target{};
  socklen_t target_len = 0;
  bool ok = false;
  if (ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&target);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(3478);
    // A probe that is not a numeric address leaves ok false: the connect is skipped, the socket
    // still closed and nothing returned.
    ok = inet_pton(AF_INET6, discovery.ipv6_probe.c_str(), &s6->sin6_addr) == 1;
    target_len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&target);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(3478);
    ok = inet_pton(AF_INET, discovery.ipv4_probe.c_str(), &s4->sin_addr) == 1;
    target_len = sizeof(sockaddr_in);
  }
  // connect() on a datagram socket only picks the route; nothing is sent.
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&target), target_len) == 0) {
    // Connecting made the kernel choose a source address for the route; getsockname reads that
    // choice.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (ipv6) {
        const auto* l6 = reinterpret_cast<sockaddr_in6*>(&local);
        if (!IN6_IS_ADDR_UNSPECIFIED(&l6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&l6->sin6_addr) &&
            inet_ntop(AF_INET6, &l6->sin6_addr, buf, sizeof buf))
          found = buf;
      } else {
        const auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
        const std::uint32_t host_order = ntohl(l4->sin_addr.s_addr);
        if (host_order != 0 && (host_order >> 24) != 127 && inet_ntop(AF_INET, &l4->sin_addr, buf, sizeof buf))
          found = buf;
      }
    }
  }
  ::close(fd);
  return found;
}

// The result has the order and length of the input, and concrete addresses are copied exactly as
// written. One failing entry fails the whole list.
std::expected<std::vector<std::string>, TransportError> resolve_bind_addresses(
    const std::vector<std::string>& addresses, const BindAddressDiscovery& discovery) {
  // A first pass finds which families have a wildcard, so each is looked up at most once and a
  // list without wildcards opens no socket. Malformed entries are passed over here and reported by
  // the second pass.
  bool want4 = false, want6 = false;
  for (const auto& a : addresses) {
    auto p = parse_socket_address(a);
    if (p && p->unspecified) (p->ipv6 ? want6 : want4) = true;
  }
  const auto v4 = want4 ? discover_local_udp_address(false, discovery) : std::nullopt;
  const auto v6 = want6 ? discover_local_udp_address(true, discovery) : std::nullopt;
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    auto p = parse_socket_address(a);
    if (!p) return std::unexpected(TransportError::invalid_bind_address(a));
    if (!p->unspecified) {
      out.push_back(a);
      continue;
    }
    const auto& found = p->ipv6 ? v6 : v4;
    if (!found) return std::unexpected(TransportError::local_bind_address_unavailable());
    out.push_back(format_socket_address(p->ipv6, *found, p->port));
  }
  return out;
}

}  // namespace velmar::remote_control
