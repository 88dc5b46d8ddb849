// Configuration, checks and errors of the peer transport; the WebRTC stack itself is driven
// in peer_transport.cpp.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote_control/transport/config_checks.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/diagnostic.hpp"
#include "support/json.hpp"

namespace velmar::remote_control {
namespace {

using support::diag_text;

// Folds only A to Z, byte by byte, so the result doesn't depend on the locale and bytes of UTF-8
// text pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the caller's text, with no copy: the text has to outlive the result. Text
// made only of white space comes back empty, which the callers treat as no entry at all.
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The colon is part of the test, so "TURN:h" and "turns:h" match while "turnx:h" doesn't. Leading
// white space isn't skipped here.
bool is_turn_url(std::string_view url) {
  const std::string lower = ascii_lower(url);
  return lower.starts_with("turn:") || lower.starts_with("turns:");
}

// A numeric socket address: "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
  bool ipv6 = false;
  std::string ip;  // as written, without brackets
  std::uint16_t port = 0;
  // True for the wildcard address of either family; resolve_bind_addresses replaces such an entry
  // with a discovered address and keeps its port.
  bool unspecified = false;
};

// Digits only: no sign, no blanks, not empty. Zero passes, and so do leading zeros ("00080" is
// 80).
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it can't overflow before the range
  // check after the loop; "65536" gets through the loop and is refused there.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Yields nothing unless the whole text is a literal address with a port; host names are never
// looked up. The brackets alone decide the family, so an IPv6 address without them goes to the
// IPv4 branch and fails there.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    // For "[::]:5000" the bracket closes at 3, so the host is the two characters from 1 and the
    // port starts at 5. "[::]" alone ends at the bracket and is refused: the port is not optional.
    // The length test has to come before text[close + 1] is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    // inet_pton needs a NUL-terminated string, which a view into the middle of the text isn't,
    // hence the copy.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
    out.ipv6 = true;
    out.unspecified = IN6_IS_ADDR_UNSPECIFIED(&a6);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    // inet_pton accepts only the dotted quad with four parts, as wanted here.
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
    // Comparing with zero needs no byte swap: zero is the same in network and host order.
    out.unspecified = a4.s_addr == 0;
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.ip = std::string(host);
  out.port = *p;
  return out;
}

// The inverse of parse_socket_address: the ip comes without brackets, and they are put back for
// IPv6 so that the port's colon can be told from the address's own.
std::string format_socket_address(bool ipv6, const std::string& ip, std::uint16_t port) {
  return ipv6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

// Accepted ICE URL forms: scheme ":" host [":" port] ["?transport=" udp|tcp].
bool ice_url_syntax_ok(std::string_view url, std::string& why) {
  // Works from the outside in: the scheme is cut at the first colon, then the query at '?', and
  // what is left is host and port. "turn:h:3478?transport=udp" gives "turn", "transport=udp" and
  // "h:3478". On failure, why holds the reason that check_ice_server puts into its error; on
  // success it isn't touched.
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
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // The query is cut off first, so that the host and port checks don't see it. A bare '?' at the
    // end leaves an empty query, which passes as if there were none.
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
    // The host keeps its brackets here. Colons inside them belong to the address, so a port is
    // looked for only directly after the closing one.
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
    // "h:3478" splits into "h" and "3478". A colon with nothing after it ("h:") is an empty port
    // and is refused; without any colon the whole rest is the host and the URL names no port.
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (!parse_port(port) || *parse_port(port) == 0) {
      why = "端口无效";
      return false;
    }
  }
  if (host.empty()) {
    why = "主机无效";
    return false;
  }
  // Refuses blanks and control characters inside the host. The cast matters where char is signed:
  // bytes from 0x80 up would be negative there and be refused as well.
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= ' ') {
      why = "主机无效";
      return false;
    }
  if (!query.empty()) {
    // The query must be this one parameter and nothing else: a second parameter or another
    // transport is refused, while letter case doesn't matter.
    const std::string q = ascii_lower(query);
    if (q != "transport=udp" && q != "transport=tcp") {
      why = "参数无效";
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view to_string(IcePolicy policy) { return policy == IcePolicy::All ? "All" : "Relay"; }

// Takes the servers over as they are; refusing bad ones is left to check_ice_server and
// validate_transport_config.
WebRtcTransportConfig default_transport_config(std::vector<IceServerConfig> ice_servers) {
  WebRtcTransportConfig c;
  c.ice_servers = std::move(ice_servers);
  c.ice_policy = IcePolicy::All;
  c.udp_bind_addresses = {std::string(kDefaultBindAddress)};
  c.gathering_timeout = kDefaultGatheringTimeout;
  return c;
}

// Replaces the whole list of bind addresses, it doesn't add to it. The entries aren't parsed here:
// a malformed one goes into the configuration and is refused by validate_transport_config.
void apply_bind_address_override(WebRtcTransportConfig& config, const support::Environment& env) {
  auto value = env.get(kBindAddressesVariable);
  if (!value) return;
  std::vector<std::string> out;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma, substr(0, npos) takes all that is left, so the last entry is handled before
    // the loop breaks. " a ,,b" gives "a" and "b": empty parts are skipped.
    auto part = trim(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A variable that is set but holds only commas or blanks leaves the configured addresses in
  // place, rather than an empty list that validation would refuse.
  if (!out.empty()) config.udp_bind_addresses = std::move(out);
}

// ---------------------------------------------------------------- TransportError

std::string TransportError::text() const {
  // A payload of another type gives an empty text instead of an exception, so this can be asked of
  // an error of any kind. limit() does the same with 0.
  if (auto s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}
std::uint64_t TransportError::limit() const {
  if (auto n = std::get_if<std::uint64_t>(&payload_)) return *n;
  return 0;
}

std::string_view variant_name(TransportError::Kind kind) {
  using K = TransportError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. The "?" after the switch is reached only by a value outside the
  // enumeration.
  switch (kind) {
    case K::TooManyIceServers:
      return "TooManyIceServers";
    case K::EmptyIceUrls:
      return "EmptyIceUrls";
    case K::InvalidIceUrl:
      return "InvalidIceUrl";
    case K::MissingTurnCredentials:
      return "MissingTurnCredentials";
    case K::UnexpectedStunCredentials:
      return "UnexpectedStunCredentials";
    case K::UsernameTooLong:
      return "UsernameTooLong";
    case K::CredentialTooLong:
      return "CredentialTooLong";
    case K::RelayRequiresTurn:
      return "RelayRequiresTurn";
    case K::InvalidBindAddress:
      return "InvalidBindAddress";
    case K::TooManyBindAddresses:
      return "TooManyBindAddresses";
    case K::LocalBindAddressUnavailable:
      return "LocalBindAddressUnavailable";
    case K::InvalidGatheringTimeout:
      return "InvalidGatheringTimeout";
    case K::WebRtc:
      return "WebRtc";
    case K::VideoTrack:
      return "VideoTrack";
    case K::GatheringTimeout:
      return "GatheringTimeout";
  }
  return "?";
}

std::string display_message(const TransportError& e) {
  using K = TransportError::Kind;
  // Computed for every kind before the switch; for those that carry no number it is "0" and goes
  // unused.
  const std::string n = std::to_string(e.limit());
  switch (e.kind_) {
    case K::TooManyIceServers:
      return "ICE Server 数量不能超过 " + n;
    case K::EmptyIceUrls:
      return "ICE Server 至少需要一个 URL";
    case K::InvalidIceUrl:
      return "ICE URL 无效: " + e.text();
    case K::MissingTurnCredentials:
      return "TURN Server 必须同时提供用户名和凭据";
    case K::UnexpectedStunCredentials:
      return "STUN Server 不应携带用户名或凭据";
    case K::UsernameTooLong:
      return "ICE 用户名超过 " + n + " 字节";
    case K::CredentialTooLong:
      return "TURN 凭据超过 " + n + " 字节";
    case K::RelayRequiresTurn:
      return "Relay-only 模式至少需要一个 TURN/TURNS Server";
    case K::InvalidBindAddress:
      return "本地 UDP 绑定地址无效: " + e.text();
    case K::TooManyBindAddresses:
      return "本地 UDP 绑定地址数量不能超过 " + n;
    case K::LocalBindAddressUnavailable:
      return "无法确定可对外通信的本地 UDP 地址";
    case K::InvalidGatheringTimeout:
      return "ICE 收集超时时间无效";
    case K::WebRtc:
      return "WebRTC 操作失败: " + e.text();
    case K::VideoTrack:
      // An error without a nested one still yields the sentence, with nothing after the colon.
      return "WebRTC H.264 视频轨道失败: " + (e.nested() ? e.nested()->message : std::string());
    case K::GatheringTimeout:
      return "等待 ICE 收集完成超时";
  }
  return {};
}

// Kinds are grouped by what they carry: a number, a text, a nested error, or nothing. A new kind
// with a payload needs a case of its own, since the default prints the bare name and drops the
// payload without notice.
std::string diagnostic_form(const TransportError& e) {
  using K = TransportError::Kind;
  const auto name = variant_name(e.kind_);
  switch (e.kind_) {
    case K::TooManyIceServers:
    case K::UsernameTooLong:
    case K::CredentialTooLong:
    case K::TooManyBindAddresses:
      return support::diag_tuple(name, support::diag_int(e.limit()));
    case K::InvalidIceUrl:
    case K::InvalidBindAddress:
    case K::WebRtc:
      return support::diag_tuple(name, diag_text(e.text()));
    case K::VideoTrack:
      // The nested diagnostic goes in as it is, without diag_text, because it is a finished
      // diagnostic form already and not raw text.
      return support::diag_tuple(name, e.nested() ? e.nested()->diagnostic : std::string());
    default:
      return std::string(name);
  }
}

// ---------------------------------------------------------------- TransportSignalingError

std::string_view variant_name(TransportSignalingError::Kind kind) {
  using K = TransportSignalingError::Kind;
  switch (kind) {
    case K::Signaling:
      return "Signaling";
    case K::Transport:
      return "Transport";
    case K::OfferRequiresController:
      return "OfferRequiresController";
    case K::OfferRequiresHost:
      return "OfferRequiresHost";
    case K::AnswerRequiresController:
      return "AnswerRequiresController";
    case K::AnswerRequiresHost:
      return "AnswerRequiresHost";
    case K::MissingDataChannel:
      return "MissingDataChannel";
    case K::InvalidDataChannelLabel:
      return "InvalidDataChannelLabel";
    case K::UnboundDescription:
      return "UnboundDescription";
  }
  return "?";
}

// Unlike the accessors of TransportError, std::get throws std::bad_variant_access when the payload
// isn't the type read for the kind. Whoever builds such an error has to keep kind and payload in
// step, here and in diagnostic_form below.
std::string display_message(const TransportSignalingError& e) {
  using K = TransportSignalingError::Kind;
  switch (e.kind_) {
    case K::Signaling:
      return "信令状态机失败: " + std::get<NestedError>(e.payload_).message;
    case K::Transport:
      // Nests the transport error's own sentence, so the reader sees both levels: that the
      // transport failed, and then why.
      return "WebRTC 传输失败: " + display_message(std::get<TransportError>(e.payload_));
    case K::OfferRequiresController:
      return "Controller 才能创建 Offer";
    case K::OfferRequiresHost:
      return "Host 才能处理 Offer";
    case K::AnswerRequiresController:
      return "Controller 才能处理 Answer";
    case K::AnswerRequiresHost:
      return "Host 才能创建 Answer";
    case K::MissingDataChannel:
      return "远控数据通道不存在: " + std::get<std::string>(e.payload_);
    case K::InvalidDataChannelLabel: {
      const auto& m = std::get<TransportSignalingError::LabelMismatch>(e.payload_);
      return "远控数据通道标签无效，期望 " + m.expected + "，实际 " + m.actual;
    }
    case K::UnboundDescription:
      return "对端会话描述未把全部媒体绑定到同一传输，无法认证: " +
             std::get<TransportSignalingError::Unbound>(e.payload_).why;
  }
  return {};
}

std::string diagnostic_form(const TransportSignalingError& e) {
  using K = TransportSignalingError::Kind;
  const auto name = variant_name(e.kind_);
  switch (e.kind_) {
    case K::Signaling:
      return support::diag_tuple(name, std::get<NestedError>(e.payload_).diagnostic);
    case K::Transport:
      return support::diag_tuple(name, diagnostic_form(std::get<TransportError>(e.payload_)));
    case K::MissingDataChannel:
      return support::diag_tuple(name, diag_text(std::get<std::string>(e.payload_)));
    case K::InvalidDataChannelLabel: {
      const auto& m = std::get<TransportSignalingError::LabelMismatch>(e.payload_);
      return support::diag_record(name, {{"expected", diag_text(m.expected)}, {"actual", diag_text(m.actual)}});
    }
    case K::UnboundDescription:
      return support::diag_tuple(name, diag_text(std::get<TransportSignalingError::Unbound>(e.payload_).why));
    default:
      return std::string(name);
  }
}

// ---------------------------------------------------------------- diagnostic forms

std::string diagnostic_form(IcePolicy policy) { return std::string(to_string(policy)); }

// The URLs are written out in full. Of the username and the credential only their presence shows:
// a value that is set prints as a fixed marker, so that logs can tell set from unset without
// holding the value.
std::string diagnostic_form(const IceServerConfig& server) {
  std::vector<std::string> urls;
  for (const auto& u : server.urls) urls.push_back(diag_text(u));
  auto redacted = [](const std::optional<std::string>& v) {
    return v ? support::diag_some(diag_text("<redacted>")) : support::diag_none();
  };
  return support::diag_record("IceServerConfig", {{"urls", support::diag_list(urls)},
                                                  {"username", redacted(server.username)},
                                                  {"credential", redacted(server.credential)}});
}

std::string diagnostic_form(const WebRtcTransportConfig& config) {
  std::vector<std::string> servers, addresses;
  // Each server goes through its own form above, which keeps usernames and credentials out of this
  // one too. A new field of the configuration has to be added here by hand to show up.
  for (const auto& s : config.ice_servers) servers.push_back(diagnostic_form(s));
  for (const auto& a : config.udp_bind_addresses) addresses.push_back(diag_text(a));
  return support::diag_record("WebRtcTransportConfig",
                              {{"ice_servers", support::diag_list(servers)},
                               {"ice_policy", diagnostic_form(config.ice_policy)},
                               {"udp_bind_addresses", support::diag_list(addresses)},
                               {"gathering_timeout", support::diag_duration(config.gathering_timeout)}});
}

// ---------------------------------------------------------------- checks

bool has_turn_url(const std::vector<IceServerConfig>& servers) {
  // One TURN URL on any server is enough; the answer doesn't say whether that server has
  // credentials.
  for (const auto& s : servers)
    for (const auto& u : s.urls)
      if (is_turn_url(u)) return true;
  return false;
}

// Stops at the first rule broken, so the order of the checks decides which error is reported. Only
// the number of ICE servers and the presence of a TURN URL are looked at here; the contents of
// each server are for check_ice_server.
std::expected<void, TransportError> validate_transport_config(const WebRtcTransportConfig& config) {
  if (config.ice_servers.size() > kMaxIceServers) return std::unexpected(TransportError::too_many_ice_servers());
  // There is no bad address to quote in this case, so the error's text carries an explanation
  // instead.
  if (config.udp_bind_addresses.empty())
    return std::unexpected(TransportError::invalid_bind_address("至少需要一个本地 UDP 地址"));
  if (config.udp_bind_addresses.size() > kMaxBindAddresses)
    return std::unexpected(TransportError::too_many_bind_addresses());
  // Wildcard addresses pass: they are well formed, and resolve_bind_addresses turns them into
  // concrete ones.
  for (const auto& a : config.udp_bind_addresses)
    if (!parse_socket_address(a)) return std::unexpected(TransportError::invalid_bind_address(a));
  // Zero and negative times are refused, while the maximum itself is still allowed.
  if (config.gathering_timeout <= std::chrono::nanoseconds::zero() || config.gathering_timeout > kMaxGatheringTimeout)
    return std::unexpected(TransportError::invalid_gathering_timeout());
  // Under the relay policy only candidates from a TURN server may be used, so without one no
  // connection could come about.
  if (config.ice_policy == IcePolicy::Relay && !has_turn_url(config.ice_servers))
    return std::unexpected(TransportError::relay_requires_turn());
  return {};
}

// Takes the server by value and hands it back with empty credentials cleared, so callers should go
// on with the result and not with what they passed in. The cheap size limits come first, then the
// credential rules, and the syntax of the URLs last: a URL with an unknown scheme that comes with
// a username is reported as unexpected credentials, not as a bad URL.
std::expected<IceServerConfig, TransportError> check_ice_server(IceServerConfig server) {
  if (server.urls.empty()) return std::unexpected(TransportError::empty_ice_urls());
  if (server.urls.size() > kMaxIceUrlsPerServer)
    return std::unexpected(TransportError::invalid_ice_url("单个 ICE Server URL 数量过多"));
  bool turn = false;
  for (const auto& u : server.urls) {
    const auto t = trim(u);
    // Emptiness is judged after trimming, the length before it: a URL of blanks only is refused,
    // and surrounding blanks count towards the limit.
    if (t.empty() || u.size() > kMaxIceUrlBytes) return std::unexpected(TransportError::invalid_ice_url(u));
    // Stays true once set: a server that mixes STUN and TURN URLs counts as a TURN server and
    // needs both credentials.
    turn = turn || is_turn_url(t);
  }
  // An empty string counts as not given. This has to precede the pairing rules below: a STUN
  // server with "" for both then passes, and a TURN server with an empty credential is reported as
  // missing it.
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
  for (const auto& u : server.urls) {
    std::string why;
    if (!ice_url_syntax_ok(trim(u), why)) return std::unexpected(TransportError::invalid_ice_url(u + " (" + why + ")"));
  }
  return server;
}

// ---------------------------------------------------------------- bind addresses

std::optional<std::string> discover_local_udp_address(bool ipv6, const BindAddressDiscovery& discovery) {
  // Asks the system which of its own addresses it would send from towards the probe address,
  // without reading a list of interfaces. The result is an address without a port, or nothing if
  // any step fails, for instance when the host has no route for that family.
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_storage target{};
  socklen_t target_len = 0;
  // Stays false when the probe address isn't a literal of the wanted family; connect is then
  // skipped and the function ends with nothing found. From here on every path runs through the
  // close at the end, so a new early return would leak the socket.
  bool ok = false;
  if (ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&target);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(3478);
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
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Connecting has bound the socket to the source address of the chosen route, and that is the
    // address read back here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (ipv6) {
        const auto* l6 = reinterpret_cast<sockaddr_in6*>(&local);
        // A wildcard or loopback source is no use to a peer on another machine and counts as not
        // found.
        if (!IN6_IS_ADDR_UNSPECIFIED(&l6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&l6->sin6_addr) &&
            inet_ntop(AF_INET6, &l6->sin6_addr, buf, sizeof buf))
          found = buf;
      } else {
        const auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
        // In host order the first octet is on top, so 0x7F000001 >> 24 is 127. The test below thus
        // drops the whole 127 block, not just the one usual loopback address.
        const std::uint32_t host_order = ntohl(l4->sin_addr.s_addr);
        if (host_order != 0 && (host_order >> 24) != 127 && inet_ntop(AF_INET, &l4->sin_addr, buf, sizeof buf))
          found = buf;
      }
    }
  }
  ::close(fd);
  return found;
}

std::expected<std::vector<std::string>, TransportError> resolve_bind_addresses(
    const std::vector<std::string>& addresses, const BindAddressDiscovery& discovery) {
  // The first pass only finds out which families have a wildcard entry, so each family is probed
  // at most once however many entries need it, and not at all when every address is concrete.
  // Entries that don't parse are passed over here and refused in the second pass.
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
    // Concrete addresses are kept exactly as written. The output has one entry for each input, in
    // the same order.
    if (!p->unspecified) {
      out.push_back(a);
      continue;
    }
    const auto& found = p->ipv6 ? v6 : v4;
    // One wildcard that can't be resolved fails the whole list, even if the other entries are
    // fine.
    if (!found) return std::unexpected(TransportError::local_bind_address_unavailable());
    // Only the address is replaced: a wildcard with port 5000 becomes the discovered address with
    // port 5000.
    out.push_back(format_socket_address(p->ipv6, *found, p->port));
  }
  return out;
}

// ---------------------------------------------------------------- small forms

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "?";
}

std::string_view to_string(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting:
      return "connecting";
    case DataChannelState::Open:
      return "open";
    case DataChannelState::Closing:
      return "closing";
    case DataChannelState::Closed:
      return "closed";
  }
  return "?";
}

std::string LocalIceCandidate::to_json() const {
  support::Json j = support::Json::object();
  j["candidate"] = candidate;
  // Both keys are written even when unset, as null, so a reader always finds the same three keys.
  j["sdpMid"] = sdp_mid ? support::Json(*sdp_mid) : support::Json(nullptr);
  j["sdpMLineIndex"] = sdp_mline_index ? support::Json(*sdp_mline_index) : support::Json(nullptr);
  // If the object can't be written as text, the result is an empty object, not an error: callers
  // get no sign of it other than the missing keys.
  return support::dump_json(j).value_or("{}");
}

support::Awaitable<void> wait_until_sent(const DataChannel& channel, support::SteadyClock::duration limit) {
  // Polls every 10 ms until the buffer is empty, the channel is no longer open or the time is up.
  // It doesn't report which of these ended it, so a caller that needs to know has to look at the
  // channel again. The channel is held by reference across the waits and must outlive them.
  const auto until = support::SteadyClock::now() + limit;
  while (channel.buffered_amount() > 0 && channel.ready_state() == DataChannelState::Open &&
         support::SteadyClock::now() < until)
    (void)co_await support::sleep_for(std::chrono::milliseconds(10));
}

support::Awaitable<void> close_when_sent(DataChannel& channel, support::SteadyClock::duration limit) {
  // The deadline is taken before the first wait, so sending and closing share one limit: with 500
  // ms, of which sending takes 200, about 300 remain for the close.
  const auto until = support::SteadyClock::now() + limit;
  co_await wait_until_sent(channel, limit);
  // Reached in any case, also when the limit ran out with data still buffered. The loop below then
  // sees the deadline passed and returns without waiting for the closed state.
  channel.close();
  while (channel.ready_state() != DataChannelState::Closed && support::SteadyClock::now() < until)
    (void)co_await support::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace velmar::remote_control
