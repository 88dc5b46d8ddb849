// The signaling client's errors (their names, texts and diagnostic forms), the options of a
// session start and the checks of connect_signaling's first step.
#include "remote_control/signaling/signaling_client.hpp"
#include "support/diagnostic.hpp"
#include "support/secret_buffer.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {

// ---------------------------------------------------------------- errors

std::string_view variant_name(SignalingClientError::Kind kind) {
  using K = SignalingClientError::Kind;
  // There is no default case, so a compiler that checks enum switches can point at a kind added
  // without a name here. The return after the switch only serves a value outside the enumerators.
  switch (kind) {
    case K::InvalidEndpointLength:
      return "InvalidEndpointLength";
    case K::InvalidSessionId:
      return "InvalidSessionId";
    case K::InvalidBearerToken:
      return "InvalidBearerToken";
    case K::InvalidHeartbeatInterval:
      return "InvalidHeartbeatInterval";
    case K::InvalidDirectConnectionTimeout:
      return "InvalidDirectConnectionTimeout";
    case K::UnsupportedScheme:
      return "UnsupportedScheme";
    case K::MissingHost:
      return "MissingHost";
    case K::EndpointContainsQueryOrFragment:
      return "EndpointContainsQueryOrFragment";
    case K::InvalidUrl:
      return "InvalidUrl";
    case K::InvalidAuthorizationHeader:
      return "InvalidAuthorizationHeader";
    case K::WebSocket:
      return "WebSocket";
    case K::Bridge:
      return "Bridge";
    case K::Serialization:
      return "Serialization";
    case K::WrongSession:
      return "WrongSession";
    case K::WrongRole:
      return "WrongRole";
    case K::InvalidServerMessage:
      return "InvalidServerMessage";
    case K::Server:
      return "Server";
    case K::TaskJoin:
      return "TaskJoin";
    case K::DataChannelsUnavailable:
      return "DataChannelsUnavailable";
    case K::VideoTrackUnavailable:
      return "VideoTrackUnavailable";
  }
  return "WebSocket";
}

// The views point at string literals, so they stay valid without an owner. The texts are also the
// tail of the InvalidUrl message that the other display_message overload builds.
std::string_view display_message(SignalingClientError::UrlFailure f) {
  using F = SignalingClientError::UrlFailure;
  switch (f) {
    case F::EmptyHost:
      return "empty host";
    case F::IdnaError:
      return "invalid international domain name";
    case F::InvalidPort:
      return "invalid port number";
    case F::InvalidIpv4Address:
      return "invalid IPv4 address";
    case F::InvalidIpv6Address:
      return "invalid IPv6 address";
    case F::InvalidDomainCharacter:
      return "invalid domain character";
    case F::RelativeUrlWithoutBase:
      return "relative URL without a base";
  }
  return "empty host";
}

namespace {
// Identifier form of the failure, used by diagnostic_form; the readable wording comes from
// display_message instead.
std::string_view url_failure_name(SignalingClientError::UrlFailure f) {
  using F = SignalingClientError::UrlFailure;
  switch (f) {
    case F::EmptyHost:
      return "EmptyHost";
    case F::IdnaError:
      return "IdnaError";
    case F::InvalidPort:
      return "InvalidPort";
    case F::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case F::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case F::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case F::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
  }
  return "EmptyHost";
}

// Maps the parser's failure to the client's own enum by comparing the reason text exactly. The
// strings here must therefore match the parser's wording letter for letter: a reworded reason
// would still compile but fall through to the last line.
SignalingClientError::UrlFailure url_failure_of(const support::UrlError& e) {
  using F = SignalingClientError::UrlFailure;
  if (e.reason == "invalid IPv4 address") return F::InvalidIpv4Address;
  if (e.reason == "invalid IPv6 address") return F::InvalidIpv6Address;
  if (e.reason == "invalid port number") return F::InvalidPort;
  if (e.reason == "relative URL without a base") return F::RelativeUrlWithoutBase;
  // The parser reports such names as unsupported, while the resulting failure displays as "invalid
  // international domain name".
  if (e.reason == "international domain names are not supported") return F::IdnaError;
  if (e.reason == "invalid host") return F::InvalidDomainCharacter;
  // Every reason not listed above ends up here, not just a missing host.
  return F::EmptyHost;
}
}  // namespace

// The payload held decides the answer, not the kind. A variant holds one alternative at a time, so
// the order of the tests does not matter. Unit kinds, InvalidUrl and Bridge match none of them and
// give an empty string.
std::string SignalingClientError::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (auto* j = std::get_if<support::JsonError>(&payload_)) return support::describe(*j);
  if (auto* r = std::get_if<ServerRefusal>(&payload_)) return r->code;
  return {};
}

std::string SignalingClientError::server_message() const {
  if (auto* r = std::get_if<ServerRefusal>(&payload_)) return r->message;
  return {};
}

std::optional<SignalingClientError::UrlFailure> SignalingClientError::url_failure() const {
  if (auto* f = std::get_if<UrlFailure>(&payload_)) return *f;
  return std::nullopt;
}

// Kinds with a payload append it to a fixed prefix. For example, a Server error with code "busy"
// and message "try later" ends in "busy: try later".
std::string display_message(const SignalingClientError& e) {
  using K = SignalingClientError::Kind;
  switch (e.kind_) {
    case K::InvalidEndpointLength:
      return "信令 WebSocket 地址长度无效";
    case K::InvalidSessionId:
      return "信令会话 ID 无效";
    case K::InvalidBearerToken:
      return "Bearer Token 无效";
    case K::InvalidHeartbeatInterval:
      return "信令心跳间隔必须在 1 到 20 秒之间";
    case K::InvalidDirectConnectionTimeout:
      return "WebRTC 直连等待时间必须在 1 到 30 秒之间";
    case K::UnsupportedScheme:
      return "信令地址必须使用 ws 或 wss 协议";
    case K::MissingHost:
      return "信令地址缺少主机名";
    case K::EndpointContainsQueryOrFragment:
      return "信令地址不能预带查询参数或片段";
    case K::InvalidUrl:
      // The public one-argument constructor can create this kind without a payload. value_or keeps
      // that case printable, where value() would throw.
      return "信令地址无效: " +
             std::string(display_message(e.url_failure().value_or(SignalingClientError::UrlFailure::EmptyHost)));
    case K::InvalidAuthorizationHeader:
      return "Bearer Token 不能转换为 HTTP Header";
    case K::WebSocket:
      return "WebSocket 连接失败: " + e.text();
    case K::Bridge:
      // bridge_error() is null when the error was made from the kind alone; the prefix then stands
      // by itself.
      return "WebRTC 信令桥接失败: " + (e.bridge_error() ? display_message(*e.bridge_error()) : std::string());
    case K::Serialization:
      return "信令消息序列化失败: " + e.text();
    case K::WrongSession:
      return "服务端信令消息不属于当前会话";
    case K::WrongRole:
      return "服务端返回的信令角色与当前客户端不一致";
    case K::InvalidServerMessage:
      return "服务端信令消息格式无效";
    case K::Server:
      return "服务端拒绝信令会话: " + e.text() + ": " + e.server_message();
    case K::TaskJoin:
      return "信令后台任务执行失败: " + e.text();
    case K::DataChannelsUnavailable:
      return "远控数据通道不可用: " + e.text();
    case K::VideoTrackUnavailable:
      return "remote video track unavailable: " + e.text();
  }
  return "信令错误";
}

// Gives one of three shapes: the bare variant name, the name with one value, or, for Server, the
// name with labelled fields.
std::string diagnostic_form(const SignalingClientError& e) {
  using K = SignalingClientError::Kind;
  const std::string_view name = variant_name(e.kind_);
  switch (e.kind_) {
    case K::InvalidUrl:
      return support::diag_tuple(
          name, url_failure_name(e.url_failure().value_or(SignalingClientError::UrlFailure::EmptyHost)));
    case K::Serialization: {
      // The payload is read directly because text() would already have flattened the JSON error
      // into its description, losing the structured form wanted here.
      const auto* j = std::get_if<support::JsonError>(&e.payload_);
      return support::diag_tuple(name, support::diagnostic_form(j ? *j : support::JsonError{}));
    }
    case K::WebSocket:
    case K::TaskJoin:
    case K::DataChannelsUnavailable:
    case K::VideoTrackUnavailable:
      return support::diag_tuple(name, support::diag_text(e.text()));
    case K::Bridge:
      return support::diag_tuple(name, e.bridge_error() ? diagnostic_form(*e.bridge_error()) : std::string());
    case K::Server:
      return support::diag_record(
          name, {{"code", support::diag_text(e.text())}, {"message", support::diag_text(e.server_message())}});
    // Kinds without a payload need only their name. A new kind that carries one must get its own
    // case above, or its payload is silently left out.
    default:
      return std::string(name);
  }
}

// ---------------------------------------------------------------- options

SignalingConnectOptions::~SignalingConnectOptions() { support::wipe_string(bearer_token); }

// Only copies values and checks none of them; plan_signaling_request does the checking. The token
// becomes an owned copy that the options' destructor wipes, while the caller's own buffer stays
// the caller's to clear. refuse_offer_with stays empty.
SignalingConnectOptions signaling_connect_options(std::string_view endpoint, std::string_view session_id,
                                                  SignalingRole role, std::string_view bearer_token,
                                                  WebRtcTransportConfig transport) {
  SignalingConnectOptions o;
  o.endpoint = std::string(endpoint);
  o.session_id = std::string(session_id);
  o.bearer_token = std::string(bearer_token);
  o.transport = std::move(transport);
  o.heartbeat_interval = kDefaultHeartbeatInterval;
  o.direct_connection_timeout = kDefaultDirectConnectionTimeout;
  o.role = role;
  return o;
}

// Trimming comes before the cut, so leading blanks do not use up the byte limit, but a shortened
// result may itself end in a blank.
std::string normalize_close_reason(std::string_view reason) {
  const std::string_view trimmed = support::trim_unicode_white_space(reason);
  if (trimmed.empty()) return "client_shutdown";
  std::string_view rest = trimmed;
  std::size_t kept = 0;
  while (!rest.empty()) {
    // next_scalar advances the view it is given, so the drop in size is the byte width of the
    // character just read.
    const std::size_t before = rest.size();
    (void)support::next_scalar(rest);
    const std::size_t width = before - rest.size();
    // The test comes before the addition so that no character is split. With 255 ASCII bytes
    // followed by a three-byte character, 255 + 3 exceeds 256 and the result stays at 255 bytes.
    if (kept + width > kMaxCloseReasonBytes) break;
    kept += width;
  }
  return std::string(trimmed.substr(0, kept));
}

// The predicate names the bytes that pass unchanged, and a blank becomes a plus sign: "a b&c"
// gives "a+b%26c".
std::string form_urlencode(std::string_view value) {
  return support::percent_encode(
      value,
      [](unsigned char c) {
        // The ranges are spelled out so that the result does not depend on the locale. Bytes above
        // 0x7F match none of them, so each byte of a multi-byte character is escaped.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
               c == '.' || c == '_';
      },
      support::BlankAs::Plus);
}

SignalingRequestPlan::~SignalingRequestPlan() { support::wipe_string(authorization); }

// Opens nothing; it only validates and builds. The first failed check decides the error, so
// reordering the checks changes what is reported for options with several faults.
std::expected<SignalingRequestPlan, SignalingClientError> plan_signaling_request(const SignalingConnectOptions& o) {
  using K = SignalingClientError::Kind;
  // Trimming only detects a blank endpoint. The size limit and the parser both see the untrimmed
  // text.
  if (support::trim_unicode_white_space(o.endpoint).empty() || o.endpoint.size() > kMaxSignalingEndpointBytes)
    return std::unexpected(K::InvalidEndpointLength);
  if (support::trim_unicode_white_space(o.session_id).empty() || o.session_id.size() > kMaxSignalingSessionIdBytes)
    return std::unexpected(K::InvalidSessionId);
  // Unlike the endpoint and session id, a token with white space at either end is refused: a size
  // that changes under trimming reveals it.
  const std::string_view token_trimmed = support::trim_unicode_white_space(o.bearer_token);
  if (token_trimmed.empty() || token_trimmed.size() != o.bearer_token.size() ||
      o.bearer_token.size() > kMaxBearerTokenBytes)
    return std::unexpected(K::InvalidBearerToken);
  const auto in_range = [](std::chrono::nanoseconds d, std::chrono::seconds max) {
    // Both bounds are inclusive and compared in nanoseconds: exactly 20 s is a valid heartbeat
    // interval, 20 s plus 1 ns is not.
    return d >= std::chrono::seconds(1) && d <= max;
  };
  if (!in_range(o.heartbeat_interval, std::chrono::seconds(20))) return std::unexpected(K::InvalidHeartbeatInterval);
  if (!in_range(o.direct_connection_timeout, std::chrono::seconds(30)))
    return std::unexpected(K::InvalidDirectConnectionTimeout);
  auto parsed = support::parse_url(o.endpoint);
  if (!parsed) return std::unexpected(SignalingClientError::invalid_url(url_failure_of(parsed.error())));
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return std::unexpected(K::UnsupportedScheme);
  if (!parsed->has_host()) return std::unexpected(K::MissingHost);
  // The query is assigned below, so one already present would be lost without this refusal.
  if (parsed->query || parsed->fragment) return std::unexpected(K::EndpointContainsQueryOrFragment);

  SignalingRequestPlan plan;
  plan.url = std::move(*parsed);
  // Encoding the session id keeps an "&" or "=" in it from starting another parameter: "a&b"
  // becomes "sessionId=a%26b".
  plan.url.query = "sessionId=" + form_urlencode(o.session_id) + "&role=" + std::string(to_string(o.role));
  // Must follow the query assignment, or the target would lack the session id and role.
  plan.target = plan.url.request_target();
  // A request line cannot carry white space or control bytes; the parser has encoded them.
  for (unsigned char c : plan.target)
    if (c <= 0x20 || c == 0x7F) return std::unexpected(SignalingClientError::web_socket("invalid request target"));
  plan.host_header = plan.url.host;
  // The port is added only when the URL holds one: host "h" with port 8080 gives "h:8080", without
  // a port just "h".
  if (plan.url.port) plan.host_header += ":" + std::to_string(*plan.url.port);
  // Only visible bytes, blanks and tabs may stand in a header value: a CR or LF would end it.
  for (unsigned char c : o.bearer_token)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::unexpected(K::InvalidAuthorizationHeader);
  // Built after the last check, so no refused request leaves a second copy of the token; the
  // plan's destructor wipes this one.
  plan.authorization = "Bearer " + o.bearer_token;
  // The plan can be moved but not copied, so this return moves it into the result.
  return plan;
}

}  // namespace velmar::remote_control
