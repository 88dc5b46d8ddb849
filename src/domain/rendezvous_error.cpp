/*
 * Turns the two rendezvous error types into text in two forms: a Chinese message for display, and
 * a diagnostic form built from the variant name and the data the variant carries. The factories
 * fill just the fields their kind uses and leave the others at the defaults from the header, so a
 * reader has to look at kind() before using a payload. A ticket error travels inside a client
 * error of kind InvalidTicket, and both text forms then nest the ticket's own text in the
 * client's.
 */
#include "domain/rendezvous_error.hpp"

#include "support/diagnostic.hpp"

namespace velmar::domain {

// The views point at string literals, so they stay valid without an owner. The switch has no
// default, which lets a compiler with switch warnings on point out an enumerator that lacks a
// message.
std::string_view display_message(RendezvousTicketError e) {
  using E = RendezvousTicketError;
  switch (e) {
    case E::InvalidDeviceCode:
      return "设备代码必须是 9 位数字";
    case E::InvalidControllerDeviceId:
      return "控制端设备 ID 无效";
    case E::UnsupportedMode:
      return "当前 rendezvous 入口只支持仅观看或请求控制模式";
    case E::InvalidPayload:
      return "rendezvous 响应不是有效的票据 JSON";
    case E::ProtocolVersionMismatch:
      return "rendezvous 协议版本不匹配";
    case E::InvalidTicketId:
      return "rendezvous 票据标识无效";
    case E::InvalidSessionId:
      return "rendezvous 会话标识无效";
    case E::ControllerBindingMismatch:
      return "rendezvous 票据绑定的控制端不匹配";
    case E::InvalidHostDevice:
      return "rendezvous 票据绑定的被控端无效";
    case E::InvalidHostPublicKey:
      return "rendezvous 票据绑定的被控端公钥无效";
    case E::InvalidHostProof:
      return "Host 身份签名证明无效";
    case E::InvalidHostMetadata:
      return "rendezvous 票据的设备元数据无效";
    case E::ModeMismatch:
      return "rendezvous 票据模式与请求不匹配";
    case E::CapabilityMismatch:
      return "rendezvous 票据能力与请求不匹配";
    case E::InvalidNonce:
      return "rendezvous 票据 nonce 无效";
    case E::Expired:
      return "rendezvous 票据已过期";
    case E::LifetimeTooLong:
      return "rendezvous 票据有效期超过 5 分钟";
    case E::InvalidSignalingEndpoint:
      return "rendezvous 信令地址无效";
    case E::InsecureSignalingEndpoint:
      return "非本机信令地址必须使用 wss";
    case E::InvalidBearerToken:
      return "rendezvous Bearer Token 无效";
    case E::InvalidIceConfiguration:
      return "rendezvous ICE/TURN 配置无效";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it yields
  // an empty text instead of running off the end of the function, which would be undefined.
  return "";
}

// These spellings mirror the enumerators by hand and end up in diagnostic_form, so a renamed
// enumerator needs its string changed too.
std::string_view variant_name(RendezvousTicketError e) {
  using E = RendezvousTicketError;
  switch (e) {
    case E::InvalidDeviceCode:
      return "InvalidDeviceCode";
    case E::InvalidControllerDeviceId:
      return "InvalidControllerDeviceId";
    case E::UnsupportedMode:
      return "UnsupportedMode";
    case E::InvalidPayload:
      return "InvalidPayload";
    case E::ProtocolVersionMismatch:
      return "ProtocolVersionMismatch";
    case E::InvalidTicketId:
      return "InvalidTicketId";
    case E::InvalidSessionId:
      return "InvalidSessionId";
    case E::ControllerBindingMismatch:
      return "ControllerBindingMismatch";
    case E::InvalidHostDevice:
      return "InvalidHostDevice";
    case E::InvalidHostPublicKey:
      return "InvalidHostPublicKey";
    case E::InvalidHostProof:
      return "InvalidHostProof";
    case E::InvalidHostMetadata:
      return "InvalidHostMetadata";
    case E::ModeMismatch:
      return "ModeMismatch";
    case E::CapabilityMismatch:
      return "CapabilityMismatch";
    case E::InvalidNonce:
      return "InvalidNonce";
    case E::Expired:
      return "Expired";
    case E::LifetimeTooLong:
      return "LifetimeTooLong";
    case E::InvalidSignalingEndpoint:
      return "InvalidSignalingEndpoint";
    case E::InsecureSignalingEndpoint:
      return "InsecureSignalingEndpoint";
    case E::InvalidBearerToken:
      return "InvalidBearerToken";
    case E::InvalidIceConfiguration:
      return "InvalidIceConfiguration";
  }
  return "";
}

std::string diagnostic_form(RendezvousTicketError e) { return std::string(variant_name(e)); }

RendezvousClientError RendezvousClientError::client_build(std::string text) {
  RendezvousClientError e(Kind::ClientBuild);
  e.text_ = std::move(text);
  return e;
}

RendezvousClientError RendezvousClientError::request(std::string text) {
  RendezvousClientError e(Kind::Request);
  e.text_ = std::move(text);
  return e;
}

// The service's message shares text_ with the client-build and request texts, while its code has a
// field of its own. The defaulted equality compares these fields too, so two rejections with the
// same status but different messages are unequal.
RendezvousClientError RendezvousClientError::service_rejected(std::uint16_t status, std::string code,
                                                              std::string message) {
  RendezvousClientError e(Kind::ServiceRejected);
  e.status_ = status;
  e.code_ = std::move(code);
  e.text_ = std::move(message);
  return e;
}

RendezvousClientError RendezvousClientError::unexpected_status(std::uint16_t status) {
  RendezvousClientError e(Kind::UnexpectedStatus);
  e.status_ = status;
  return e;
}

// For every other kind ticket_ keeps its default, InvalidDeviceCode, so ticket_error() means
// something only when kind() is InvalidTicket.
RendezvousClientError RendezvousClientError::invalid_ticket(RendezvousTicketError ticket) {
  RendezvousClientError e(Kind::InvalidTicket);
  e.ticket_ = ticket;
  return e;
}

std::string display_message(const RendezvousClientError& e) {
  using K = RendezvousClientError::Kind;
  switch (e.kind()) {
    case K::InvalidEndpoint:
      return "rendezvous 地址无效";
    case K::UnsupportedScheme:
      return "rendezvous 地址必须使用 http 或 https";
    case K::InsecureEndpoint:
      return "非本机 rendezvous 地址必须使用 https";
    // The range repeats the bounds checked in parse_rendezvous_endpoint; changing them there means
    // changing this sentence as well.
    case K::InvalidTimeout:
      return "rendezvous 请求超时必须在 1 到 30 秒之间";
    case K::ClientBuild:
      return "无法创建 rendezvous HTTP 客户端: " + e.text();
    case K::CryptoProvider:
      return "无法初始化 rendezvous TLS 加密提供器";
    case K::Request:
      return "rendezvous 请求失败: " + e.text();
    case K::HostListenIdle:
      return "Host rendezvous 长轮询等待到期";
    // The service's own message comes first: status 429, code busy and message M give
    // M（rendezvous: busy, HTTP 429）.
    case K::ServiceRejected:
      return e.text() + "（rendezvous: " + e.code() + ", HTTP " + std::to_string(e.status()) + "）";
    case K::UnexpectedStatus:
      return "rendezvous 服务返回 HTTP " + std::to_string(e.status());
    case K::ResponseTooLarge:
      return "rendezvous 响应超过 64 KiB";
    case K::InvalidSystemTime:
      return "系统时间早于 Unix epoch";
    // The argument picks the ticket overload, whose view is copied into a string because a literal
    // and a view cannot be joined with +. An expired ticket reads as this prefix followed by
    // rendezvous 票据已过期.
    case K::InvalidTicket:
      return "rendezvous 票据校验失败: " + std::string(display_message(e.ticket_error()));
  }
  return "";
}

std::string_view variant_name(RendezvousClientError::Kind kind) {
  using K = RendezvousClientError::Kind;
  switch (kind) {
    case K::InvalidEndpoint:
      return "InvalidEndpoint";
    case K::UnsupportedScheme:
      return "UnsupportedScheme";
    case K::InsecureEndpoint:
      return "InsecureEndpoint";
    case K::InvalidTimeout:
      return "InvalidTimeout";
    case K::ClientBuild:
      return "ClientBuild";
    case K::CryptoProvider:
      return "CryptoProvider";
    case K::Request:
      return "Request";
    case K::HostListenIdle:
      return "HostListenIdle";
    case K::ServiceRejected:
      return "ServiceRejected";
    case K::UnexpectedStatus:
      return "UnexpectedStatus";
    case K::ResponseTooLarge:
      return "ResponseTooLarge";
    case K::InvalidSystemTime:
      return "InvalidSystemTime";
    case K::InvalidTicket:
      return "InvalidTicket";
  }
  return "";
}

std::string diagnostic_form(const RendezvousClientError& e) {
  using K = RendezvousClientError::Kind;
  const auto name = variant_name(e.kind());
  switch (e.kind()) {
    case K::ClientBuild:
    case K::Request:
      return support::diag_tuple(name, support::diag_text(e.text()));
    case K::ServiceRejected:
      return support::diag_record(name, {{"status", support::diag_int(e.status())},
                                         {"code", support::diag_text(e.code())},
                                         {"message", support::diag_text(e.text())}});
    case K::UnexpectedStatus:
      return support::diag_tuple(name, support::diag_int(e.status()));
    case K::InvalidTicket:
      return support::diag_tuple(name, diagnostic_form(e.ticket_error()));
    // The remaining kinds hold no data and print as the name alone, e.g. ResponseTooLarge. A new
    // kind with data would also land here and lose it silently, since a default can keep switch
    // warnings quiet.
    default:
      return std::string(name);
  }
}

}  // namespace velmar::domain
