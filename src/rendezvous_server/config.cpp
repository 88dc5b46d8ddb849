/*
 * Checks the settings given to the rendezvous server and words its errors.
 * RendezvousServerConfig::make tests the endpoint, the number of ICE servers, each ICE server, the
 * ticket lifetime and the listen wait in that order and returns the first error it meets, so it
 * hands out a config only when all of them passed. An error has two forms: display_message gives a
 * Chinese sentence, diagnostic_form the name of its kind.
 */
#include "rendezvous_server/config.hpp"

#include <algorithm>
#include <cctype>

#include "remote_control/rendezvous/rendezvous_ticket.hpp"
#include "support/diagnostic.hpp"

namespace velmar::rendezvous_server {
namespace {

// The Chinese messages below spell out both limits of 8 as plain text, so changing either constant
// means changing its message too.
constexpr std::size_t kMaxIceServers = 8;
constexpr std::size_t kMaxIceUrls = 8;
constexpr std::size_t kMaxIceUrlBytes = 2048;
constexpr std::size_t kMaxIceCredentialBytes = 512;

std::string_view variant_name(RendezvousServerError::Kind kind) {
  using K = RendezvousServerError::Kind;
  switch (kind) {
    case K::InvalidSignalingEndpoint:
      return "InvalidSignalingEndpoint";
    case K::InsecureSignalingEndpoint:
      return "InsecureSignalingEndpoint";
    case K::InvalidIceServer:
      return "InvalidIceServer";
    case K::InvalidTicketTtl:
      return "InvalidTicketTtl";
    case K::InvalidHostListenWait:
      return "InvalidHostListenWait";
    case K::InvalidSystemTime:
      return "InvalidSystemTime";
    case K::RandomSource:
      return "RandomSource";
    case K::Listen:
      return "Listen";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler that warns
  // about unhandled enumerators can point at a new kind missing above.
  return "Listen";
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

bool has_control(std::string_view s) {
  // Without the cast, a platform with signed char would see UTF-8 bytes such as 0xE7 as negative,
  // hence below 0x20, and refuse them as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::optional<RendezvousServerError> check_ice_server(const RendezvousIceServer& server, std::size_t index) {
  // The index counts from zero, the message from one: index 0 is reported as 第 1 个.
  const std::string where = "第 " + std::to_string(index + 1) + " 个 ICE 服务器";
  if (server.urls.empty() || server.urls.size() > kMaxIceUrls)
    return RendezvousServerError::invalid_ice_server(where + "的 URL 数量必须在 1 到 8 之间");
  bool relay = false;
  for (const auto& url : server.urls) {
    const bool stun = url.starts_with("stun:") || url.starts_with("stuns:");
    const bool turn = url.starts_with("turn:") || url.starts_with("turns:");
    // The scheme test has already ruled out leading white space, so trim catches a space at the
    // end. A bare scheme fails the last test: in "stun:" the colon is at 4, and 4 + 1 equals the
    // size 5.
    if ((!stun && !turn) || url.size() > kMaxIceUrlBytes || has_control(url) || trim(url) != url ||
        url.find(':') + 1 == url.size())
      return RendezvousServerError::invalid_ice_server(where + "的 URL 无效");
    // One TURN URL makes the whole server a relay, even when the rest of its list is STUN.
    relay = relay || turn;
  }
  for (const auto* field : {&server.username, &server.credential}) {
    // An absent field passes; a present one needs 1 to 512 bytes, counted in bytes and not
    // characters.
    if (*field && (field->value().empty() || field->value().size() > kMaxIceCredentialBytes || has_control(**field)))
      return RendezvousServerError::invalid_ice_server(where + "的用户名或凭据无效");
  }
  if (relay && (!server.username || !server.credential))
    return RendezvousServerError::invalid_ice_server(where + "是 TURN 服务器，需要用户名和凭据");
  return std::nullopt;
}

}  // namespace

std::string display_message(const RendezvousServerError& e) {
  using K = RendezvousServerError::Kind;
  switch (e.kind()) {
    case K::InvalidSignalingEndpoint:
      return "公开信令地址无效";
    case K::InsecureSignalingEndpoint:
      return "非本机信令地址必须使用 wss";
    case K::InvalidIceServer:
      return "ICE/TURN 配置无效: " + e.detail();
    case K::InvalidTicketTtl:
      return "票据有效期必须位于 30 秒到 5 分钟之间";
    case K::InvalidHostListenWait:
      return "Host 长轮询等待时间必须位于 100 毫秒到 24 秒之间";
    case K::InvalidSystemTime:
      return "系统时间无效";
    case K::RandomSource:
      return "系统随机数生成失败";
    case K::Listen:
      return "服务监听失败: " + e.detail();
  }
  return {};
}

std::string diagnostic_form(const RendezvousServerError& e) {
  using K = RendezvousServerError::Kind;
  if (e.kind() == K::InvalidIceServer || e.kind() == K::Listen)
    return support::diag_tuple(variant_name(e.kind()), support::diag_text(e.detail()));
  return std::string(variant_name(e.kind()));
}

std::optional<RendezvousServerError> check_signaling_endpoint(std::string_view endpoint) {
  // The same rule the clients apply to a ticket's endpoint.
  auto checked = remote_control::check_signaling_endpoint(endpoint);
  if (checked) return std::nullopt;
  // Every endpoint error other than the insecure one is folded into InvalidSignalingEndpoint.
  return RendezvousServerError::of(checked.error() == domain::RendezvousTicketError::InsecureSignalingEndpoint
                                       ? RendezvousServerError::Kind::InsecureSignalingEndpoint
                                       : RendezvousServerError::Kind::InvalidSignalingEndpoint);
}

std::expected<RendezvousServerConfig, RendezvousServerError> RendezvousServerConfig::make(
    std::string signaling_endpoint, std::vector<RendezvousIceServer> ice_servers,
    std::chrono::nanoseconds ticket_lifetime, std::chrono::nanoseconds host_listen_wait) {
  using namespace std::chrono_literals;
  if (auto e = check_signaling_endpoint(signaling_endpoint)) return std::unexpected(*e);
  if (ice_servers.size() > kMaxIceServers)
    return std::unexpected(RendezvousServerError::invalid_ice_server("ICE 服务器数量不能超过 8 个"));
  for (std::size_t i = 0; i < ice_servers.size(); ++i) {
    if (auto e = check_ice_server(ice_servers[i], i)) return std::unexpected(*e);
  }
  // Both bounds are allowed. The comparison is made in nanoseconds, so 30 s passes and one
  // nanosecond less does not.
  if (ticket_lifetime < 30s || ticket_lifetime > 5min)
    return std::unexpected(RendezvousServerError::of(RendezvousServerError::Kind::InvalidTicketTtl));
  if (host_listen_wait < 100ms || host_listen_wait > 24s)
    return std::unexpected(RendezvousServerError::of(RendezvousServerError::Kind::InvalidHostListenWait));
  RendezvousServerConfig config;
  // The arguments are moved only now, after the last check that reads them.
  config.signaling_endpoint_ = std::move(signaling_endpoint);
  config.ice_servers_ = std::move(ice_servers);
  config.ticket_lifetime_ = ticket_lifetime;
  config.host_listen_wait_ = host_listen_wait;
  return config;
}

}  // namespace velmar::rendezvous_server
