/*
 * Runs the controller's side of the session handshake and yields the session authorization key.
 * After the configuration is checked, it sends HELLO and PROVE back to back, then waits for the
 * host's CHALLENGE or REJECT, passing over APPROVAL_PENDING notices when manual approval was asked
 * for. The key is derived only once the CHALLENGE matches the expected session, host and
 * signature. One time limit covers the whole exchange, and the first failure ends it with a typed
 * error. Those errors are turned into display texts and log forms here as well.
 */
#include "remote_control/handshake/controller_handshake.hpp"

#include <algorithm>

#include <sodium.h>

#include "support/base64url.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/diagnostic.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

using K = ControllerHandshakeError::Kind;
template <typename T>
using Result = std::expected<T, ControllerHandshakeError>;

constexpr std::string_view kTarget = "velmar_lib::remote_control::controller_handshake";

// Each way of failing has its own kind: a message that cannot be written, an empty one, one over
// the limit, and a channel that does not take it. The size is checked before sending, and
// receiving applies the same limit, so an oversized message never reaches the channel.
support::Awaitable<Result<void>> send_message(HandshakeChannel& channel, const SessionHandshakeMessage& message) {
  auto bytes = serialize_handshake_message(message);
  if (!bytes) co_return std::unexpected(ControllerHandshakeError(K::SerializationFailed));
  if (bytes->empty()) co_return std::unexpected(ControllerHandshakeError(K::EmptyPayload));
  if (bytes->size() > kMaxHandshakePayload)
    co_return std::unexpected(ControllerHandshakeError::payload_too_large(bytes->size()));
  auto send = channel.send_text(std::move(*bytes));
  const bool sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(ControllerHandshakeError(K::ChannelUnavailable));
  co_return Result<void>{};
}

// "，请 42 秒后再试", or nothing when the host named no wait.
std::string retry_text(std::uint64_t seconds) {
  return seconds == 0 ? std::string() : "，请 " + std::to_string(seconds) + " 秒后再试";
}

// What a REJECT means to this side: its code, one of the six every controller knows, made finer by
// the detail a host of this system adds; the codes of hosts of earlier builds are read too. A wait
// the host names is held to what the host can mean: a hostile one cannot ask for years.
ControllerHandshakeError reject_error(const Reject& reject) {
  const std::string_view reason = reject.reason_code;
  // Without a detail the code itself stands in for it, so a host that puts "host_paused" straight
  // into the reason code is understood like one that sends it as the detail.
  const std::string_view detail = reject.reason_detail ? std::string_view(*reject.reason_detail) : reason;
  // A missing wait becomes 0, which retry_text shows as no wait at all. A longer wait than
  // `longest` is cut to it, whatever number the host sent.
  const auto wait = [&reject](std::chrono::seconds longest) {
    return std::min<std::uint64_t>(reject.retry_after_seconds.value_or(0), static_cast<std::uint64_t>(longest.count()));
  };
  // The finer details are tested before the codes, because a REJECT can carry both and the general
  // code would otherwise hide the precise cause.
  if (detail == "host_paused") {
    const auto cause = reject.paused_for ? parse_pause_cause(*reject.paused_for) : PauseCause::Unknown;
    return ControllerHandshakeError::held_back(K::RemoteHostPaused, wait(kLongestHostPause),
                                               static_cast<std::uint8_t>(cause));
  }
  if (detail == "approval_cooldown")
    return ControllerHandshakeError::held_back(K::RemoteApprovalHeldBack, wait(kApprovalRest));
  if (detail == "host_busy") return K::RemoteHostBusy;
  if (detail == "approval_timeout") return K::RemoteApprovalTimedOut;
  // From here the code decides, so an unknown detail still gets the meaning of its code. An
  // unknown code ends as the general RemoteAuthenticationRejected.
  if (reason == "invalid_one_time_password") return K::RemoteOneTimePasswordRejected;
  if (reason == "protocol_version_mismatch") return K::RemoteProtocolMismatch;
  if (reason == "authentication_unavailable") return K::RemoteAuthenticationUnavailable;
  if (reason == "host_rejected") return K::RemoteApprovalRejected;
  if (reason == "approval_unavailable") return K::RemoteApprovalUnavailable;
  return K::RemoteAuthenticationRejected;
}

// Goes from cheap comparisons to the nonce, the identity and the signature, and derives the key
// last. No key exists for a CHALLENGE that failed any step. The PROVE transcript is an input
// because the host's signature must cover this very exchange, not an earlier one.
Result<SessionAuthorizationKey> check_challenge(const ControllerHandshakeContext& ctx, const ProveTranscript& prove,
                                                const Challenge& c) {
  const auto& in = ctx.config;
  if (c.session_id != in.session_id) return std::unexpected(K::WrongSession);
  // The host numbers its own messages, so its first answer is 1 although the controller has
  // already sent 1 and 2. A REJECT is held to the same number.
  if (c.seq != 1) return std::unexpected(K::InvalidChallengeSequence);
  if (c.host_fingerprint != in.host_device_id) return std::unexpected(K::UnexpectedHost);
  if (!is_signature_token(c.signature)) return std::unexpected(K::MissingChallengeSignature);
  // Canonical Base64 of at least 16 bytes; the upper bound is the transcript's to refuse.
  const std::size_t n = support::decoded_base64url_size(c.host_nonce);
  // Checked before the buffer is made, so a short nonce is refused without decoding it.
  if (n < kMinNonceBytes) return std::unexpected(K::InvalidHostNonce);
  support::SecretBuffer host_nonce(n);
  auto r = support::decode_base64url_into(c.host_nonce, host_nonce.bytes());
  // The decoder must fill exactly the size worked out beforehand; otherwise part of the buffer
  // would enter the transcript and the key without having come from the host.
  if (!r || *r != n) return std::unexpected(K::InvalidHostNonce);
  // Built from the key and fingerprint the message claims; the next check ties those claims to the
  // host key in the configuration.
  auto transcript = new_challenge_transcript(prove, 1, host_nonce.bytes(), c.host_public_key, c.host_fingerprint);
  if (!transcript) return std::unexpected(ControllerHandshakeError::handshake_signature(transcript.error()));
  if (!check_peer_identity(in.host_public_key, c.host_public_key, c.host_fingerprint))
    return std::unexpected(K::InvalidChallengeSignature);
  {
    auto bytes = challenge_transcript_bytes(*transcript);
    // Verifies with the configured host key, not the one in the message. Otherwise anyone could
    // sign with a key of their own and send it along.
    if (!verify_device_signature(in.host_public_key, domain::DeviceSignaturePurpose::ChallengeResponse, bytes.bytes(),
                                 c.signature))
      return std::unexpected(K::InvalidChallengeSignature);
  }
  // Both nonces and the session ID go in beside the secret, so the key depends on fresh input from
  // each side and belongs to this session.
  auto key = derive_session_authorization_key(in.secret.bytes(), in.controller_nonce.bytes(), host_nonce.bytes(),
                                              in.session_id);
  if (!key) return std::unexpected(K::KeyDerivationFailed);
  return std::move(*key);
}

// The coroutine keeps references, so the context and the channel must outlive the returned
// awaitable. Nothing here limits the waiting; run_controller_handshake puts the time limit around
// all the steps.
support::Awaitable<Result<SessionAuthorizationKey>> controller_steps(const ControllerHandshakeContext& ctx,
                                                                     HandshakeChannel& channel) {
  auto log = support::logger(kTarget);
  const auto& in = ctx.config;
  // HELLO.
  SessionHandshakeMessage hello_message(Hello{kHandshakeProtocolVersion, in.session_id, 1,
                                              support::encode_base64url(in.controller_nonce.bytes()),
                                              in.controller_device_id});
  auto hello = co_await send_message(channel, hello_message);
  // Wiped before the result is looked at, so the nonce text is cleared whether or not the send
  // succeeded.
  support::wipe_string(std::get<Hello>(hello_message).nonce);
  if (!hello) co_return std::unexpected(hello.error());
  log->info("Controller 握手阶段: HELLO 已发送");

  // PROVE, without waiting for the host.
  auto transcript =
      new_prove_transcript(in.session_id, in.controller_nonce.bytes(), in.dtls, in.manual_approval, in.mode,
                           in.capabilities, ctx.own_key_text, in.controller_device_id, in.host_device_id);
  if (!transcript) co_return std::unexpected(ControllerHandshakeError::handshake_signature(transcript.error()));
  // Confirms that the signing key, its public text and the device ID belong together before
  // anything is signed with them.
  if (auto s = check_signing_identity(in.identity, ctx.own_key_text, in.controller_device_id); !s)
    co_return std::unexpected(ControllerHandshakeError::handshake_signature(s.error()));
  std::string signature;
  {
    // The inner scope frees the transcript bytes as soon as the signature exists; only the
    // signature is needed afterwards.
    auto bytes = prove_transcript_bytes(*transcript);
    auto sig = sign_device_message(in.identity, domain::DeviceSignaturePurpose::IdentityProof, bytes.bytes());
    if (!sig)
      co_return std::unexpected(
          ControllerHandshakeError::handshake_signature(HandshakeTranscriptError::device_signature(sig.error())));
    signature = std::move(*sig);
  }
  {
    Prove prove;
    prove.session_id = in.session_id;
    // Follows HELLO's 1: each side counts its own messages.
    prove.seq = 2;
    // A password's secret stays here: the host gets a proof made with it. The manual-approval
    // marker is no secret and goes as it is.
    std::string secret_text;
    if (in.manual_approval) {
      secret_text = support::encode_base64url(in.secret.bytes());
    } else {
      // Computed over the transcript as well as the secret, so a proof captured from one handshake
      // does not fit another with different nonces.
      auto proof = prove_proof(in.secret.bytes(), *transcript);
      secret_text = support::encode_base64url(proof);
      // sodium_memzero is used because a compiler may remove an ordinary memset on a buffer that
      // is not read again.
      sodium_memzero(proof.data(), proof.size());
    }
    prove.one_time_secret = support::SecretBuffer::take_string(secret_text);
    prove.authentication = in.manual_approval ? AuthenticationMethod::ManualApproval : AuthenticationMethod::Password;
    // The mode, capabilities, key text and device ID must be the same values that went into the
    // transcript above, because the signature covers those. Changing one here alone would send a
    // PROVE its own signature does not match.
    prove.requested_mode = in.mode;
    prove.requested_capabilities = in.capabilities;
    prove.controller_public_key = ctx.own_key_text;
    prove.controller_fingerprint = in.controller_device_id;
    prove.signature = std::move(signature);
    const SessionHandshakeMessage prove_message(std::move(prove));
    auto sent = co_await send_message(channel, prove_message);
    if (!sent) co_return std::unexpected(sent.error());
  }
  log->info("Controller 握手阶段: PROVE 已发送");

  // The host's answer; asked for a manual approval, a host of an earlier build says
  // APPROVAL_PENDING meanwhile.
  std::expected<SessionHandshakeMessage, support::JsonError> answer = std::unexpected(support::JsonError{});
  // Repeats only for APPROVAL_PENDING; any other message leaves the loop and is sorted out below.
  // The number of notices is not limited, since the overall time limit ends a wait that goes on
  // too long.
  for (bool told_waiting = false;;) {
    auto payload = co_await channel.next_text();
    if (!payload) co_return std::unexpected(ControllerHandshakeError(K::ChannelUnavailable));
    if (payload->empty()) co_return std::unexpected(ControllerHandshakeError(K::EmptyPayload));
    // Size is checked before parsing, so the parser never sees an oversized payload.
    if (payload->size() > kMaxHandshakePayload)
      co_return std::unexpected(ControllerHandshakeError::payload_too_large(payload->size()));
    answer = parse_session_handshake_message(payload->view());
    if (!answer) co_return std::unexpected(ControllerHandshakeError(K::InvalidPayload));
    const auto* pending = std::get_if<ApprovalPending>(&*answer);
    if (pending == nullptr) break;
    // In a password handshake nobody is asked to approve, so this notice ends the attempt instead
    // of prolonging the wait.
    if (!in.manual_approval) co_return std::unexpected(ControllerHandshakeError(K::UnexpectedMessage));
    if (pending->session_id != in.session_id) co_return std::unexpected(ControllerHandshakeError(K::WrongSession));
    // Logged for the first notice only, however often the host repeats it.
    if (!told_waiting) log->info("Controller 握手阶段: 被控端正在等待确认");
    told_waiting = true;
  }
  log->info("Controller 握手阶段: 已收到 Host 响应");
  if (const auto* reject = std::get_if<Reject>(&*answer)) {
    // Session and number are checked before the reason is read, so a REJECT belonging to another
    // session is reported as WrongSession and not as a refusal of this one.
    if (reject->session_id != in.session_id) co_return std::unexpected(ControllerHandshakeError(K::WrongSession));
    if (reject->seq != 1) co_return std::unexpected(ControllerHandshakeError(K::InvalidChallengeSequence));
    co_return std::unexpected(reject_error(*reject));
  }
  auto* challenge = std::get_if<Challenge>(&*answer);
  if (challenge == nullptr) co_return std::unexpected(ControllerHandshakeError(K::UnexpectedMessage));
  auto key = check_challenge(ctx, *transcript, *challenge);
  // Wiped on success and failure alike, as the key check comes after it. By now check_challenge
  // has finished with its own decoded copy.
  support::wipe_string(challenge->host_nonce);
  if (!key) co_return std::unexpected(key.error());
  log->info("Controller 握手阶段: 认证完成");
  co_return std::move(*key);
}

}  // namespace

// The kind's numeric value is the index, so the list must follow the enum's order exactly: value 0
// gives "InvalidSessionId". A kind inserted into the enum needs its name at the same place, or the
// names after it shift; one without an entry would read past the end.
std::string_view variant_name(ControllerHandshakeError::Kind k) {
  static constexpr std::string_view names[] = {"InvalidSessionId",
                                               "InvalidControllerFingerprint",
                                               "InvalidHostFingerprint",
                                               "ControllerNonceTooShort",
                                               "SecretTooShort",
                                               "ViewCapabilityRequired",
                                               "ControllerIdentityMismatch",
                                               "HandshakeSignature",
                                               "InvalidTimeout",
                                               "Timeout",
                                               "ChannelUnavailable",
                                               "SerializationFailed",
                                               "EmptyPayload",
                                               "PayloadTooLarge",
                                               "InvalidPayload",
                                               "UnexpectedMessage",
                                               "RemoteOneTimePasswordRejected",
                                               "RemoteProtocolMismatch",
                                               "RemoteAuthenticationUnavailable",
                                               "RemoteAuthenticationRejected",
                                               "RemoteApprovalRejected",
                                               "RemoteApprovalUnavailable",
                                               "WrongSession",
                                               "InvalidChallengeSequence",
                                               "UnexpectedHost",
                                               "InvalidHostNonce",
                                               "MissingChallengeSignature",
                                               "InvalidChallengeSignature",
                                               "KeyDerivationFailed",
                                               "DeviceSignature",
                                               "RemoteApprovalTimedOut",
                                               "RemoteHostPaused",
                                               "RemoteApprovalHeldBack",
                                               "RemoteHostBusy"};
  return names[static_cast<std::size_t>(k)];
}

std::string display_message(const ControllerHandshakeError& e) {
  switch (e.kind()) {
    case K::InvalidSessionId:
      return "握手会话 ID 无效";
    case K::InvalidControllerFingerprint:
      return "Controller 设备指纹无效";
    case K::InvalidHostFingerprint:
      return "Host 设备指纹无效";
    case K::ControllerNonceTooShort:
      return "Controller nonce 不得少于 " + std::to_string(e.minimum()) + " 字节";
    case K::SecretTooShort:
      return "一次性秘密不得少于 " + std::to_string(e.minimum()) + " 字节";
    case K::ViewCapabilityRequired:
      return "握手请求必须包含 view_screen 能力";
    case K::ControllerIdentityMismatch:
      return "Controller 设备身份与签名密钥不匹配";
    case K::HandshakeSignature:
      return "握手 transcript 构造、签名或身份校验失败: " + display_message(e.transcript_error());
    case K::InvalidTimeout:
      return "握手超时时间必须大于零";
    case K::Timeout:
      return "握手执行超时，未收到被控端响应；请确认被控端保持在线并检查双方网络";
    case K::ChannelUnavailable:
      return "控制 DataChannel 不可用";
    case K::SerializationFailed:
      return "握手消息序列化失败";
    case K::EmptyPayload:
      return "握手消息为空";
    case K::PayloadTooLarge:
      return "握手消息超过 " + std::to_string(e.max()) + " 字节: " + std::to_string(e.actual());
    case K::InvalidPayload:
      return "握手消息格式无效";
    case K::UnexpectedMessage:
      return "Controller 等待 CHALLENGE 时收到错误的消息类型";
    case K::RemoteOneTimePasswordRejected:
      return "访问密码错误；若使用一次性密码，它可能已过期或已使用";
    case K::RemoteProtocolMismatch:
      return "远端程序版本不兼容，请更新两台电脑到同一版本";
    case K::RemoteAuthenticationUnavailable:
      return "远端暂时无法验证访问密码";
    case K::RemoteAuthenticationRejected:
      return "远端拒绝了握手认证";
    case K::RemoteApprovalRejected:
      // Names both outcomes, since the code "host_rejected" alone does not tell them apart. With
      // the detail "approval_timeout", reject_error picks RemoteApprovalTimedOut, which has a text
      // of its own.
      return "被控端拒绝了连接申请或未在规定时间内确认";
    case K::RemoteApprovalUnavailable:
      return "被控端当前无法显示连接确认";
    // Also the result when a REJECT or an APPROVAL_PENDING names another session, not only a
    // CHALLENGE.
    case K::WrongSession:
      return "CHALLENGE 属于其他会话";
    case K::InvalidChallengeSequence:
      return "CHALLENGE 序号无效";
    case K::UnexpectedHost:
      return "CHALLENGE Host 指纹与票据不匹配";
    case K::InvalidHostNonce:
      return "CHALLENGE Host nonce 无效";
    case K::MissingChallengeSignature:
      return "CHALLENGE 设备签名缺失或无效";
    case K::InvalidChallengeSignature:
      return "CHALLENGE 设备签名验证失败";
    case K::KeyDerivationFailed:
      return "会话授权密钥派生失败";
    case K::DeviceSignature:
      return "设备签名密钥无效: " + display_message(e.signature_error());
    case K::RemoteApprovalTimedOut:
      return "被控端未在规定时间内确认连接申请";
    // Put together from up to three parts. WrongPasswords with a wait of 42 gives
    // "被控端因访问密码错误次数过多，暂停接受新设备的连接，请 42 秒后再试"; Unknown with no wait gives only "被控端暂停接受新设备的连接". The
    // cause travels in the error as a plain byte, hence the cast back.
    case K::RemoteHostPaused: {
      std::string why;
      switch (static_cast<PauseCause>(e.cause())) {
        case PauseCause::WrongPasswords:
          why = "因访问密码错误次数过多，";
          break;
        case PauseCause::UnfinishedRequests:
          why = "因未完成验证的连接请求过多，";
          break;
        case PauseCause::Both:
          why = "因访问密码错误和未完成验证的连接请求过多，";
          break;
        case PauseCause::Unknown:
          break;
      }
      return "被控端" + why + "暂停接受新设备的连接" + retry_text(e.retry_after());
    }
    case K::RemoteApprovalHeldBack:
      return "被控端暂不接受新的连接申请" + retry_text(e.retry_after());
    case K::RemoteHostBusy:
      return "被控端正在进行其他远程会话，请稍后再试";
  }
  return "";
}

// Kinds that carry numbers become records with named fields, and those wrapping another error
// become tuples holding its diagnostic form. The remaining kinds give their bare name, including
// the host's holds, whose wait and cause appear only in the display text.
std::string diagnostic_form(const ControllerHandshakeError& e) {
  switch (e.kind()) {
    case K::ControllerNonceTooShort:
    case K::SecretTooShort:
      return support::diag_record(variant_name(e.kind()), {{"minimum", support::diag_int(e.minimum())}});
    case K::PayloadTooLarge:
      return support::diag_record("PayloadTooLarge",
                                  {{"actual", support::diag_int(e.actual())}, {"max", support::diag_int(e.max())}});
    case K::HandshakeSignature:
      return support::diag_tuple("HandshakeSignature", diagnostic_form(e.transcript_error()));
    case K::DeviceSignature:
      return support::diag_tuple("DeviceSignature", diagnostic_form(e.signature_error()));
    default:
      return std::string(variant_name(e.kind()));
  }
}

// True for the refusals that come from the host's present state: paused, resting from approvals,
// or busy. A refused or timed-out approval and a wrong password are not holds.
bool is_host_hold(const ControllerHandshakeError& e) {
  return e.kind() == K::RemoteHostPaused || e.kind() == K::RemoteApprovalHeldBack || e.kind() == K::RemoteHostBusy;
}

// In a manual-approval handshake the secret's bytes are sent as they are, without a proof. They
// still pass through prepare_controller_handshake, so its minimum secret length applies to this
// marker too.
support::SecretBuffer manual_approval_secret() {
  return support::SecretBuffer(domain::text_bytes(kManualApprovalSecret));
}

// Takes the configuration by value and reports the first failed check. Nothing has been sent at
// this point, so a mistake in the configuration never reaches the host.
std::expected<ControllerHandshakeContext, ControllerHandshakeError> prepare_controller_handshake(
    ControllerHandshakeConfig config) {
  if (!is_handshake_token(config.session_id)) return std::unexpected(K::InvalidSessionId);
  if (!is_handshake_token(config.controller_device_id)) return std::unexpected(K::InvalidControllerFingerprint);
  if (!is_handshake_token(config.host_device_id)) return std::unexpected(K::InvalidHostFingerprint);
  // The ID must be the one the signing identity itself yields, as HELLO and PROVE both announce
  // it.
  if (config.identity.device_id() != config.controller_device_id) return std::unexpected(K::ControllerIdentityMismatch);
  if (config.controller_nonce.size() < kMinNonceBytes)
    return std::unexpected(ControllerHandshakeError::too_short(K::ControllerNonceTooShort, kMinNonceBytes));
  if (config.secret.size() < kMinSecretBytes)
    return std::unexpected(ControllerHandshakeError::too_short(K::SecretTooShort, kMinSecretBytes));
  if (!domain::holds(config.capabilities, domain::RemoteCapability::ViewScreen))
    return std::unexpected(K::ViewCapabilityRequired);
  if (config.time_limit <= support::SteadyClock::duration::zero()) return std::unexpected(K::InvalidTimeout);
  // The move empties `config`, so the key text on the next line has to be read from the context's
  // own identity.
  ControllerHandshakeContext ctx{std::move(config), {}};
  ctx.own_key_text = device_public_key_text(ctx.config.identity);
  return ctx;
}

support::Awaitable<std::expected<SessionAuthorizationKey, ControllerHandshakeError>> run_controller_handshake(
    const ControllerHandshakeContext& context, HandshakeChannel& channel) {
  // Repeats the check made when preparing, because the time limit is a plain field of a context
  // that the caller passes in.
  if (context.config.time_limit <= support::SteadyClock::duration::zero())
    co_return std::unexpected(ControllerHandshakeError(K::InvalidTimeout));
  auto steps = controller_steps(context, channel);
  // There are two layers of result: the outer one fails only when time runs out, and the inner one
  // holds the handshake's own key or error, which is passed on unchanged.
  auto limited = co_await support::with_timeout(context.config.time_limit, std::move(steps));
  if (!limited) co_return std::unexpected(ControllerHandshakeError(K::Timeout));
  co_return std::move(*limited);
}

// Prepares and runs in one call. The configuration is taken by value, and the context and adapter
// are locals of this coroutine, so they stay alive while the inner run refers to them. The caller
// still has to keep `channel` alive until the result arrives.
support::Awaitable<std::expected<SessionAuthorizationKey, ControllerHandshakeError>> run_controller_handshake(
    ControllerHandshakeConfig config, DataChannel& channel) {
  auto context = prepare_controller_handshake(std::move(config));
  if (!context) co_return std::unexpected(context.error());
  DataChannelHandshakeChannel adapter(channel);
  auto run = run_controller_handshake(*context, adapter);
  auto result = co_await std::move(run);
  co_return std::move(result);
}

}  // namespace velmar::remote_control
