/*
 * Renders the transport and signaling errors in three ways: the bare variant name, the Chinese
 * text for display, and the diagnostic form, which starts from the variant name. Each function
 * switches on the kind and reads the payload that the factory for that kind stored. A signaling
 * error that wraps a transport error calls the transport overloads when it is rendered, whereas
 * errors of other modules arrive as finished strings and are inserted as they are.
 */
#include "remote_control/transport/transport_error.hpp"

#include "support/diagnostic.hpp"

namespace velmar::remote_control {

using support::diag_text;

// get_if yields null when the payload holds another type, so a kind without text gives an empty
// string instead of throwing.
std::string TransportError::text() const {
  if (auto s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}
// Must accept every kind, because display_message calls it before it looks at the kind.
std::uint64_t TransportError::limit() const {
  if (auto n = std::get_if<std::uint64_t>(&payload_)) return *n;
  return 0;
}

std::string_view variant_name(TransportError::Kind kind) {
  using K = TransportError::Kind;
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
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new kind lacks a case.
  return "?";
}

std::string display_message(const TransportError& e) {
  using K = TransportError::Kind;
  // Formatted once for the four limit messages; the other kinds get "0" here and leave it unused.
  // For too_many_ice_servers() the payload is 8, so the message ends in 8.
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
      // nested() is null unless the payload is a NestedError, hence the test before the
      // dereference.
      return "WebRTC H.264 视频轨道失败: " + (e.nested() ? e.nested()->message : std::string());
    case K::GatheringTimeout:
      return "等待 ICE 收集完成超时";
  }
  return {};
}

// The payload decides the form: limits are written as integers, texts go through diag_text, and a
// nested error's diagnostic is inserted unchanged because it was rendered when the error was
// wrapped.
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
      return support::diag_tuple(name, e.nested() ? e.nested()->diagnostic : std::string());
    // Covers the kinds without a payload. A new kind that carries one needs its own case above, or
    // its payload is left out of the output without any warning.
    default:
      return std::string(name);
  }
}

// The errors of the offer and answer operations.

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

// Reads the payload with std::get, which throws std::bad_variant_access when the type does not fit
// the kind. The factories are what keep the two in step, so a changed factory needs a matching
// change here and in diagnostic_form.
std::string display_message(const TransportSignalingError& e) {
  using K = TransportSignalingError::Kind;
  switch (e.kind_) {
    case K::Signaling:
      return "信令状态机失败: " + std::get<NestedError>(e.payload_).message;
    case K::Transport:
      // The inner error adds its own complete message after the prefix: a wrapped
      // username_too_long() ends with the text that names 256 bytes.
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
    // The braces give the reference its own scope; without them the later case labels would jump
    // past its initialization, which does not compile.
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
      // Rendered from the live inner error, while the Signaling case above can only repeat the
      // string it was given.
      return support::diag_tuple(name, diagnostic_form(std::get<TransportError>(e.payload_)));
    case K::MissingDataChannel:
      return support::diag_tuple(name, diag_text(std::get<std::string>(e.payload_)));
    case K::InvalidDataChannelLabel: {
      const auto& m = std::get<TransportSignalingError::LabelMismatch>(e.payload_);
      // A record with named fields, since two bare strings would not show which label was expected
      // and which was found.
      return support::diag_record(name, {{"expected", diag_text(m.expected)}, {"actual", diag_text(m.actual)}});
    }
    case K::UnboundDescription:
      return support::diag_tuple(name, diag_text(std::get<TransportSignalingError::Unbound>(e.payload_).why));
    default:
      return std::string(name);
  }
}

}  // namespace velmar::remote_control
