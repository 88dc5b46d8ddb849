/*
 * Runs the host's half of a session handshake over a text channel. It reads HELLO and PROVE,
 * checks them against a prepared context, authenticates the controller either through a proof
 * verifier or through a person's approval, answers with a signed CHALLENGE and derives the session
 * key. The steps depend on each other: the PROVE transcript is first checked against the
 * controller's signature, then handed to the verifier, then built into the CHALLENGE transcript. A
 * step that fails returns an error, which the runner turns into a REJECT whose code, detail and
 * waiting time come from small mapping functions. One time limit covers all the steps, a wait for
 * approval included, while the REJECT goes out after that limit has been lifted.
 */
#include "remote_control/handshake/host_handshake.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/base64url.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/diagnostic.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

using K = HostHandshakeError::Kind;
template <typename T>
using Result = std::expected<T, HostHandshakeError>;

constexpr std::string_view kTarget = "velmar_lib::remote_control::host_handshake";

// Decodes canonical Base64 of min..max bytes into a wiped buffer; nothing otherwise.
std::optional<support::SecretBuffer> decode_bounded(std::string_view text, std::size_t min, std::size_t max) {
  // The size is worked out from the text alone, so a length out of range is refused before a
  // buffer is allocated or a byte decoded.
  const std::size_t n = support::decoded_base64url_size(text);
  if (n < min || n > max) return std::nullopt;
  support::SecretBuffer out(n);
  auto r = support::decode_base64url_into(text, out.bytes());
  // The decoder must fill exactly the computed size; a shorter result would leave trailing bytes
  // in the buffer that did not come from the text.
  if (!r || *r != n) return std::nullopt;
  return out;
}

// Order does not matter, but repeats in the given list do. With want {A, B}, given {B, A} passes,
// {A, A} fails on the repeat, {A, C} fails because C is not wanted, and {A} fails in the last loop
// because B is missing. Repeats in want are not looked for, so want {A, A} accepts given {A}.
bool same_set_without_repeats(const std::vector<domain::RemoteCapability>& given,
                              const std::vector<domain::RemoteCapability>& want) {
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Looks only behind position i; an earlier twin would already have ended the loop when its own
    // turn came.
    if (std::find(given.begin() + static_cast<std::ptrdiff_t>(i) + 1, given.end(), given[i]) != given.end())
      return false;
    if (std::find(want.begin(), want.end(), given[i]) == want.end()) return false;
  }
  // The first loop proves that given holds nothing extra; this one proves that nothing wanted was
  // left out.
  for (auto c : want) {
    if (std::find(given.begin(), given.end(), c) == given.end()) return false;
  }
  return true;
}

// Each way of failing keeps its own error kind, so a caller can tell a message that could not be
// built from a channel that is gone. Nothing reaches the channel unless the serialized form is
// non-empty and within the limit.
support::Awaitable<Result<void>> send_message(HandshakeChannel& channel, const SessionHandshakeMessage& message) {
  auto bytes = serialize_handshake_message(message);
  if (!bytes) co_return std::unexpected(HostHandshakeError(K::SerializationFailed));
  if (bytes->empty()) co_return std::unexpected(HostHandshakeError(K::EmptyPayload));
  // The limit applies to the serialized bytes, and a message of exactly kMaxHandshakePayload bytes
  // still passes.
  if (bytes->size() > kMaxHandshakePayload)
    co_return std::unexpected(HostHandshakeError::payload_too_large(bytes->size()));
  auto send = channel.send_text(std::move(*bytes));
  const bool sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(HostHandshakeError(K::ChannelUnavailable));
  co_return Result<void>{};
}

// While the person at the host decides, nothing crosses the control channel: the controller has
// sent its PROVE and waits for the answer (the connection is asked for heartbeats meanwhile, so
// that the silence limit of either side still hears from a peer that is there). The wait ends
// early when the channel ends (the controller went away, or the connection ended for want of
// it), or with a message out of turn.
support::Awaitable<Result<void>> controller_while_waiting(HandshakeChannel& channel) {
  auto payload = co_await channel.next_text();
  if (!payload) co_return std::unexpected(HostHandshakeError(K::ControllerLeft));
  // Whatever text arrives here is out of turn, so it is not even parsed. This coroutine therefore
  // has no successful result: when it finishes first, the wait for approval has failed.
  co_return std::unexpected(HostHandshakeError(K::InvalidPayload));
}

// Completes only when cancelled: a start without a door is never taken by another.
support::Awaitable<void> never_taken() {
  // The watch is local to this frame and nothing changes its value, so the version it waits on
  // stays current until cancellation.
  support::Watch<bool> never{false};
  (void)co_await never.changed_quietly(never.version());
}

// The counterpart of send_message, with the same bounds: emptiness and size are judged before the
// parser sees the payload. A closed channel and an unreadable message stay apart as
// ChannelUnavailable and InvalidPayload.
support::Awaitable<Result<SessionHandshakeMessage>> receive_message(HandshakeChannel& channel) {
  auto payload = co_await channel.next_text();
  if (!payload) co_return std::unexpected(HostHandshakeError(K::ChannelUnavailable));
  if (payload->empty()) co_return std::unexpected(HostHandshakeError(K::EmptyPayload));
  if (payload->size() > kMaxHandshakePayload)
    co_return std::unexpected(HostHandshakeError::payload_too_large(payload->size()));
  auto parsed = parse_session_handshake_message(payload->view());
  if (!parsed) co_return std::unexpected(HostHandshakeError(K::InvalidPayload));
  co_return std::move(*parsed);
}

// The REJECT tells the controller why; when it cannot be sent (the channel is gone), the
// handshake's own error still stands.
support::Awaitable<void> send_reject(const HostHandshakeContext& context, HandshakeChannel& channel, Reject reject) {
  if (reject.reason_detail)
    support::logger(kTarget)->warn("Host 握手拒绝: reason_code={} detail={}", reject.reason_code,
                                   *reject.reason_detail);
  else
    support::logger(kTarget)->warn("Host 握手拒绝: reason_code={}", reject.reason_code);
  // Session and sequence number are filled in here, so callers set only the reasons. The number is
  // 1, as in the CHALLENGE, because either of them can be the host's first message.
  reject.session_id = context.session_id;
  reject.seq = 1;
  const SessionHandshakeMessage message(std::move(reject));
  auto rejected = co_await send_message(channel, message);
  (void)rejected;
}

// The REJECT that answers an error: the code, and what a controller of this system reads besides.
Reject reject_for(const HostHandshakeError& e) {
  Reject r;
  r.reason_code = std::string(reject_reason_code(e));
  if (auto detail = reject_reason_detail(e)) r.reason_detail = std::string(*detail);
  r.retry_after_seconds = retry_after_seconds(e);
  // Only a pause names its cause. ApprovalHeldBack also carries a waiting time, set just above,
  // but no paused_for. A cause without a wire name leaves the field unset.
  if (e.kind() == K::HeldBack) {
    if (auto cause = wire_name(static_cast<PauseCause>(e.cause()))) r.paused_for = std::string(*cause);
  }
  return r;
}

// Every failure leaves by co_return with an error and sends nothing itself; run_host_handshake
// sends the REJECT. The context and the channel are held by reference and must outlive this
// coroutine. The order of the checks decides which error a message with several faults produces,
// and so which reason the controller is given.
support::Awaitable<Result<HostHandshakeOutcome>> host_steps(const HostHandshakeContext& ctx, HandshakeChannel& channel,
                                                            remote_control::SharedSecretVerifier verifier,
                                                            SharedConnectionApprovalCallback approval,
                                                            support::asio::thread_pool& pool) {
  auto log = support::logger(kTarget);
  // 1-2: HELLO.
  auto first = co_await receive_message(channel);
  if (!first) co_return std::unexpected(first.error());
  // The pointer refers into first, which stays in this frame, so the fields remain readable for as
  // long as the steps need them.
  auto* hello = std::get_if<Hello>(&*first);
  if (hello == nullptr) co_return std::unexpected(HostHandshakeError(K::ExpectedHello));
  log->info("Host 握手阶段: HELLO 已接收");
  if (hello->protocol_version != kHandshakeProtocolVersion)
    co_return std::unexpected(HostHandshakeError(K::InvalidProtocolVersion));
  if (hello->session_id != ctx.session_id) co_return std::unexpected(HostHandshakeError(K::WrongHelloSession));
  if (hello->seq != 1) co_return std::unexpected(HostHandshakeError(K::InvalidHelloSequence));
  // The controller must be the one the context was made for. At this point the fingerprint is only
  // a claim; the key and signature checks on PROVE are what prove it.
  if (hello->device_fingerprint != ctx.controller_device_id)
    co_return std::unexpected(HostHandshakeError(K::UnexpectedHelloController));
  auto controller_nonce = decode_bounded(hello->nonce, kMinNonceBytes, kMaxNonceBytes);
  if (!controller_nonce) co_return std::unexpected(HostHandshakeError(K::InvalidControllerNonce));
  const std::string hello_fingerprint = hello->device_fingerprint;
  // The nonce lives on in decoded form only, so its text is wiped as soon as it is no longer
  // needed.
  support::wipe_string(hello->nonce);

  // 3-4: PROVE fields.
  auto second = co_await receive_message(channel);
  if (!second) co_return std::unexpected(second.error());
  auto* prove = std::get_if<Prove>(&*second);
  if (prove == nullptr) co_return std::unexpected(HostHandshakeError(K::ExpectedProve));
  log->info("Host 握手阶段: PROVE 已接收");
  if (prove->session_id != ctx.session_id) co_return std::unexpected(HostHandshakeError(K::WrongProveSession));
  // The controller numbers its own messages: HELLO was 1, so PROVE has to be 2.
  if (prove->seq != 2) co_return std::unexpected(HostHandshakeError(K::InvalidProveSequence));
  if (prove->controller_fingerprint != ctx.controller_device_id || prove->controller_fingerprint != hello_fingerprint)
    co_return std::unexpected(HostHandshakeError(K::UnexpectedProveController));
  // Mode and capabilities must equal those in the context. The controller can neither widen nor
  // narrow them here, though it may list the capabilities in another order.
  if (prove->requested_mode != ctx.mode) co_return std::unexpected(HostHandshakeError(K::UnexpectedMode));
  if (!same_set_without_repeats(prove->requested_capabilities, ctx.capabilities))
    co_return std::unexpected(HostHandshakeError(K::UnexpectedCapabilities));
  // 5: the signature's form is judged before anything about the secret.
  if (!is_signature_token(prove->signature)) co_return std::unexpected(HostHandshakeError(K::MissingProveSignature));
  // 6: the proof (or, asking for manual approval, the marker in its place).
  const bool manual = prove->authentication == AuthenticationMethod::ManualApproval;
  // This is a view into the message's own text, so the text may be cleared only after decoding has
  // finished.
  const auto secret_text = prove->one_time_secret.view();
  const std::size_t secret_size = support::decoded_base64url_size(secret_text);
  support::SecretBuffer presented(secret_size);
  {
    auto r = support::decode_base64url_into(secret_text, presented.bytes());
    // Text that does not decode counts as a wrong secret and is reported as
    // invalid_one_time_password, while a wrong length below becomes SecretInvalid and gets the
    // general authentication failure code.
    if (!r || *r != secret_size) co_return std::unexpected(HostHandshakeError(K::InvalidOneTimeSecret));
  }
  prove->one_time_secret.clear();
  if (presented.size() < kMinSecretBytes || presented.size() > kMaxSecretBytes)
    co_return std::unexpected(HostHandshakeError(K::SecretInvalid));
  // A proof has one exact size. The marker sent for manual approval is held only to the wider
  // range checked just before.
  if (!manual && presented.size() != kProveProofBytes) co_return std::unexpected(HostHandshakeError(K::SecretInvalid));
  // 7: the controller's key and its device id.
  auto controller_key = domain::parse_device_public_key(prove->controller_public_key);
  if (!controller_key) co_return std::unexpected(HostHandshakeError::device_signature(controller_key.error()));
  // Ties the key to the claimed id: the fingerprint computed from the key must be the one named in
  // PROVE. Without this, a valid signature would show only that the sender owns some key.
  if (auto m = domain::check_fingerprint_match(controller_key->fingerprint, prove->controller_fingerprint); !m)
    co_return std::unexpected(HostHandshakeError::device_signature(m.error()));
  // 8: the controller's signature over the PROVE transcript.
  auto transcript = new_prove_transcript(
      ctx.session_id, controller_nonce->bytes(), ctx.dtls, manual, prove->requested_mode, prove->requested_capabilities,
      prove->controller_public_key, prove->controller_fingerprint, ctx.host_device_id);
  // The transcript takes in the controller's nonce, the DTLS binding, the chosen method and the
  // requested rights, so a signature made for other values does not fit. It is kept past the
  // signature check because the verifier and the CHALLENGE both build on it.
  if (!transcript) co_return std::unexpected(HostHandshakeError::handshake_signature(transcript.error()));
  if (auto p = check_peer_identity(*controller_key, prove->controller_public_key, prove->controller_fingerprint); !p)
    co_return std::unexpected(HostHandshakeError::handshake_signature(p.error()));
  {
    auto bytes = prove_transcript_bytes(*transcript);
    // The purpose is part of the check. PROVE is verified as IdentityProof while the host signs
    // its answer as ChallengeResponse, which keeps the two kinds of signature apart.
    auto v = verify_device_signature(*controller_key, domain::DeviceSignaturePurpose::IdentityProof, bytes.bytes(),
                                     prove->signature);
    if (!v)
      co_return std::unexpected(
          HostHandshakeError::handshake_signature(HandshakeTranscriptError::device_signature(v.error())));
  }

  // The id is proven now, and only now does the door look at it: during a pause only
  // controllers the host let in before get further, and nothing of a new one's proof reaches the
  // verifier.
  if (ctx.door) {
    // A door is optional, and without one this step is skipped. A returned refusal ends the
    // handshake before a person is asked or the verifier is called.
    auto asking = ctx.door->proven(prove->controller_fingerprint, prove->authentication);
    if (auto refusal = co_await std::move(asking)) {
      log->warn("Host 握手阶段: 被控端暂不接受该连接请求");
      co_return std::unexpected(refusal_error(*refusal));
    }
  }

  // 9: authenticate.
  support::SecretBuffer secret;  // what the session key is derived from
  // Both branches must leave secret filled, and with a door both must also get past admit, before
  // the shared CHALLENGE steps below may run.
  if (manual) {
    log->warn("Host 握手阶段: 手动确认申请已到达");
    if (!approval) co_return std::unexpected(HostHandshakeError(K::ConnectionApprovalUnavailable));
    std::string session_id = ctx.session_id;
    std::string controller_id = ctx.controller_device_id;
    // Copied rather than moved, because the outcome at the end reports the same capabilities
    // again.
    std::vector<domain::RemoteCapability> capabilities = prove->requested_capabilities;
    auto decision = approval->request_approval_outcome(std::move(session_id), std::move(controller_id),
                                                       prove->requested_mode, std::move(capabilities));
    // The question goes away with the controller: a waiting approval is dropped (its request
    // leaves the queue) once the channel has closed.
    const auto heartbeats = channel.hold_heartbeats();
    // Three waits race: index 0 is the person's decision, 1 the controller's channel, 2 another
    // start taking the host. Without a door, never_taken fills the third place so that the
    // expression keeps its shape.
    auto waiting = controller_while_waiting(channel);
    auto taken = ctx.door ? ctx.door->taken_by_another() : never_taken();
    using namespace support::asio::experimental::awaitable_operators;
    // The first branch to finish wins and the others are cancelled, which is how an open question
    // is dropped once the controller is gone.
    auto answered = co_await (std::move(decision) || std::move(waiting) || std::move(taken));
    // This has to come before the index is read, since after a cancellation the index says nothing
    // about who won.
    co_await support::throw_if_cancelled();  // the limit ended the wait: no branch won
    if (answered.index() != 0) {
      // The card goes with its controller, or when another start has taken the host.
      const HostHandshakeError error =
          answered.index() == 1 ? std::get<1>(answered).error() : HostHandshakeError(K::ApprovalHostBusy);
      if (error.kind() == K::ControllerLeft) log->warn("Host 握手阶段: 等待确认期间控制端已断开");
      if (error.kind() == K::ApprovalHostBusy) log->warn("Host 握手阶段: 被控端已开始另一远程会话，连接申请已撤回");
      // The door learns how the card ended. Another session gives Withdrawn, a closed channel
      // gives ControllerLeft, and a message sent out of turn during the wait counts as Refused.
      if (ctx.door)
        ctx.door->card_ended(error.kind() == K::ApprovalHostBusy ? CardEnd::Withdrawn
                             : error.kind() == K::ControllerLeft ? CardEnd::ControllerLeft
                                                                 : CardEnd::Refused);
      co_return std::unexpected(error);
    }
    const ApprovalAnswer answer = std::get<0>(answered);
    if (answer.outcome != ApprovalOutcome::Approved) {
      // Only TimedOut is told apart; any other outcome that is not Approved is treated as a
      // refusal.
      const bool ran_out = answer.outcome == ApprovalOutcome::TimedOut;
      if (ctx.door) ctx.door->card_ended(ran_out ? CardEnd::TimedOut : CardEnd::Refused);
      co_return std::unexpected(
          HostHandshakeError(ran_out ? K::ConnectionApprovalTimedOut : K::ConnectionApprovalRejected));
    }
    log->info("Host 握手阶段: 连接申请已获被控端确认");
    // A person's yes is not the last word. The door is asked once more, because it can still
    // refuse after the time the decision took.
    if (ctx.door) {
      auto admitting = ctx.door->admit(prove->authentication);
      if (auto refusal = co_await std::move(admitting)) co_return std::unexpected(refusal_error(*refusal));
    }
    // No verifier takes part in this branch, so the bytes presented in PROVE go into the key
    // derivation themselves. In the other branch the secret comes from the verdict and not from
    // the proof.
    secret = std::move(presented);
  } else {
    if (!verifier) co_return std::unexpected(HostHandshakeError(K::SecretVerifierUnavailable));
    // Copies: the blocking job may outlive this frame when the time limit ends it.
    auto bytes = std::make_shared<support::SecretBuffer>(prove_transcript_bytes(*transcript));
    auto proof = std::make_shared<support::SecretBuffer>(std::move(presented));
    // The lambda captures shared pointers by value, so the job owns what it reads. It clears both
    // buffers itself right after judging, whether or not this coroutine is still there to take the
    // verdict.
    auto check = [verifier, bytes, proof] {
      auto v = verifier->verify_proof(bytes->bytes(), proof->bytes());
      bytes->clear();
      proof->clear();
      return v;
    };
    // The verifier counts what it judges, even after the time limit has ended this frame.
    if (ctx.door) ctx.door->proof_judged();
    auto job = support::run_blocking(pool, std::move(check));
    auto verdict = co_await std::move(job);
    // A job that gave no result is handled like a verifier that could not judge. The controller
    // then reads authentication_unavailable and is not told that its password was wrong.
    if (!verdict || verdict->verdict == remote_control::SecretVerification::Unavailable)
      co_return std::unexpected(HostHandshakeError(K::SecretVerifierUnavailable));
    if (verdict->verdict == remote_control::SecretVerification::Rejected)
      co_return std::unexpected(HostHandshakeError(K::InvalidOneTimeSecret));
    secret = std::move(verdict->secret);
    log->info("Host 握手阶段: 访问密码校验通过");
    if (ctx.door) {
      // A correct proof still needs the door's consent, as an approved card does. It is asked
      // after the verdict, so a rejected proof does not get this far.
      auto admitting = ctx.door->admit(prove->authentication);
      if (auto refusal = co_await std::move(admitting)) co_return std::unexpected(refusal_error(*refusal));
    }
  }

  // 10: CHALLENGE.
  const std::string host_key_text = device_public_key_text(ctx.host_key);
  // Built on top of the PROVE transcript, so the host's signature answers this one request. The
  // number 1 and the host nonce must match what the Challenge message below carries, or the
  // controller would check the signature over different data.
  auto challenge = new_challenge_transcript(*transcript, 1, ctx.host_nonce.bytes(), host_key_text, ctx.host_device_id);
  if (!challenge) co_return std::unexpected(HostHandshakeError::handshake_signature(challenge.error()));
  // Checked before signing, so the host does not sign a CHALLENGE whose key text or device id does
  // not belong to its key.
  if (auto s = check_signing_identity(ctx.host_key, host_key_text, ctx.host_device_id); !s)
    co_return std::unexpected(HostHandshakeError::handshake_signature(s.error()));
  std::string signature;
  {
    auto bytes = challenge_transcript_bytes(*challenge);
    auto sig = sign_device_message(ctx.host_key, domain::DeviceSignaturePurpose::ChallengeResponse, bytes.bytes());
    if (!sig)
      co_return std::unexpected(
          HostHandshakeError::handshake_signature(HandshakeTranscriptError::device_signature(sig.error())));
    signature = std::move(*sig);
  }
  SessionHandshakeMessage answer(Challenge{ctx.session_id, 1, support::encode_base64url(ctx.host_nonce.bytes()),
                                           host_key_text, ctx.host_device_id, std::move(signature)});
  auto sent = co_await send_message(channel, answer);
  // Wiped before the result of the send is looked at, so that the nonce text goes away on failure
  // too.
  support::wipe_string(std::get<Challenge>(answer).host_nonce);
  if (!sent) co_return std::unexpected(sent.error());
  log->info("Host 握手阶段: CHALLENGE 已发送");

  // 11: the session key.
  auto key = derive_session_authorization_key(secret.bytes(), controller_nonce->bytes(), ctx.host_nonce.bytes(),
                                              ctx.session_id);
  // The CHALLENGE is already out at this point, so a failure here reaches the controller as a
  // REJECT that follows it.
  if (!key) co_return std::unexpected(HostHandshakeError(K::KeyDerivationFailed));
  log->info("Host 握手阶段: 认证完成");
  // The controller's nonce is moved out, which is possible only now that the transcript and the
  // key derivation are done with it. The host's nonce is cloned because the context is const and
  // stays with the caller.
  co_return HostHandshakeOutcome{ctx.session_id,
                                 std::move(*key),
                                 prove->authentication,
                                 prove->requested_mode,
                                 prove->requested_capabilities,
                                 prove->controller_public_key,
                                 prove->controller_fingerprint,
                                 std::move(*controller_nonce),
                                 ctx.host_nonce.clone()};
}

}  // namespace

// Bridges to the yes-or-no form of the request. A bool cannot tell a card that ran out from a
// refusal, so an answer obtained this way is Approved or Refused but not TimedOut.
support::Awaitable<ApprovalAnswer> ConnectionApprovalCallback::request_approval_outcome(
    std::string session_id, std::string controller_device_id, domain::RemoteMode mode,
    std::vector<domain::RemoteCapability> capabilities) {
  auto asking = request_approval(std::move(session_id), std::move(controller_device_id), mode, std::move(capabilities));
  const bool approved = co_await std::move(asking);
  co_return ApprovalAnswer{approved ? ApprovalOutcome::Approved : ApprovalOutcome::Refused};
}

// The enum value is used directly as an index, with no range check. The table must keep the order
// of the Kind enumerators, and a new kind needs its name at the same position, or later names
// shift and the last lookup runs past the end.
std::string_view variant_name(HostHandshakeError::Kind k) {
  static constexpr std::string_view names[] = {"InvalidSessionId",
                                               "InvalidControllerFingerprint",
                                               "InvalidHostFingerprint",
                                               "HostIdentityMismatch",
                                               "HostNonceInvalid",
                                               "SecretInvalid",
                                               "ViewCapabilityRequired",
                                               "InvalidTimeout",
                                               "Timeout",
                                               "ChannelUnavailable",
                                               "SerializationFailed",
                                               "EmptyPayload",
                                               "PayloadTooLarge",
                                               "InvalidPayload",
                                               "ExpectedHello",
                                               "InvalidProtocolVersion",
                                               "WrongHelloSession",
                                               "InvalidHelloSequence",
                                               "UnexpectedHelloController",
                                               "InvalidControllerNonce",
                                               "ExpectedProve",
                                               "WrongProveSession",
                                               "InvalidProveSequence",
                                               "UnexpectedProveController",
                                               "UnexpectedMode",
                                               "UnexpectedCapabilities",
                                               "InvalidOneTimeSecret",
                                               "SecretVerifierUnavailable",
                                               "ConnectionApprovalUnavailable",
                                               "ConnectionApprovalRejected",
                                               "MissingProveSignature",
                                               "HandshakeSignature",
                                               "KeyDerivationFailed",
                                               "DeviceSignature",
                                               "ConnectionApprovalTimedOut",
                                               "HeldBack",
                                               "ApprovalHeldBack",
                                               "ControllerLeft",
                                               "HostBusy",
                                               "ApprovalHostBusy"};
  return names[static_cast<std::size_t>(k)];
}

// Gives the text meant for people. Errors that wrap a transcript or key error append that error's
// own message, and the kinds with a size or a waiting time include their numbers. The empty string
// at the end is reached only by a value outside the handled kinds.
std::string display_message(const HostHandshakeError& e) {
  switch (e.kind()) {
    case K::InvalidSessionId:
      return "握手会话 ID 无效";
    case K::InvalidControllerFingerprint:
      return "Controller 设备指纹无效";
    case K::InvalidHostFingerprint:
      return "Host 设备指纹无效";
    case K::HostIdentityMismatch:
      return "Host 设备身份与签名密钥不匹配";
    case K::HostNonceInvalid:
      return "Host nonce 长度无效";
    case K::SecretInvalid:
      return "一次性秘密长度无效";
    case K::ViewCapabilityRequired:
      return "握手请求必须包含 view_screen 能力";
    case K::InvalidTimeout:
      return "握手超时时间必须大于零";
    case K::Timeout:
      return "握手执行超时";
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
    case K::ExpectedHello:
      return "Host 等待 HELLO 时收到错误的消息类型";
    case K::InvalidProtocolVersion:
      return "HELLO 协议版本无效";
    case K::WrongHelloSession:
      return "HELLO 属于其他会话";
    case K::InvalidHelloSequence:
      return "HELLO 序号无效";
    case K::UnexpectedHelloController:
      return "HELLO Controller 指纹与票据不匹配";
    case K::InvalidControllerNonce:
      return "HELLO Controller nonce 无效";
    case K::ExpectedProve:
      return "Host 等待 PROVE 时收到错误的消息类型";
    case K::WrongProveSession:
      return "PROVE 属于其他会话";
    case K::InvalidProveSequence:
      return "PROVE 序号无效";
    case K::UnexpectedProveController:
      return "PROVE Controller 指纹与 HELLO 或票据不匹配";
    case K::UnexpectedMode:
      return "PROVE 请求模式与票据不匹配";
    case K::UnexpectedCapabilities:
      return "PROVE 请求能力与票据不匹配";
    case K::InvalidOneTimeSecret:
      return "PROVE 一次性秘密无效";
    case K::SecretVerifierUnavailable:
      return "一次性秘密验证服务不可用";
    case K::ConnectionApprovalUnavailable:
      return "被控端未配置连接确认";
    case K::ConnectionApprovalRejected:
      return "连接申请被被控端拒绝或超时";
    case K::MissingProveSignature:
      return "PROVE 设备签名缺失或无效";
    case K::HandshakeSignature:
      return "握手 transcript 构造、签名或身份校验失败: " + display_message(e.transcript_error());
    case K::KeyDerivationFailed:
      return "会话授权密钥派生失败";
    case K::DeviceSignature:
      return "设备签名密钥无效: " + display_message(e.signature_error());
    case K::ConnectionApprovalTimedOut:
      return "连接申请未在规定时间内获被控端确认";
    // The waiting sentence is built first and the known cause is put in front of it. With Unknown,
    // or a stored number that matches no cause, the sentence stands alone, so the waiting time is
    // still told.
    case K::HeldBack: {
      const std::string wait = "被控端暂停接受新设备的连接，请 " + std::to_string(e.retry_after()) + " 秒后再试";
      switch (static_cast<PauseCause>(e.cause())) {
        case PauseCause::WrongPasswords:
          return "访问密码错误次数过多，" + wait;
        case PauseCause::UnfinishedRequests:
          return "未完成验证的连接请求过多，" + wait;
        case PauseCause::Both:
          return "访问密码错误和未完成验证的连接请求过多，" + wait;
        case PauseCause::Unknown:
          break;
      }
      return wait;
    }
    case K::ApprovalHeldBack:
      return "被控端暂不接受新的连接申请，请 " + std::to_string(e.retry_after()) + " 秒后再试";
    case K::ControllerLeft:
      return "控制端在等待确认期间已断开";
    case K::HostBusy:
      return "被控端正在进行其他远程会话";
    case K::ApprovalHostBusy:
      return "被控端正在进行其他远程会话，连接申请未获受理";
  }
  return "";
}

// Gives the structured form for diagnostics: the variant name alone for plain kinds, with the
// carried sizes or the nested error added for the three kinds that have them.
std::string diagnostic_form(const HostHandshakeError& e) {
  switch (e.kind()) {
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

// Chooses the code the controller sees. Kinds without a case of their own share one general code,
// so a bad signature and a secret of the wrong length look alike on the wire, and the exact kind
// stays in the error returned to the caller.
std::string_view reject_reason_code(const HostHandshakeError& e) {
  switch (e.kind()) {
    case K::InvalidProtocolVersion:
      return "protocol_version_mismatch";
    case K::InvalidOneTimeSecret:
      return "invalid_one_time_password";
    case K::SecretVerifierUnavailable:
      return "authentication_unavailable";
    case K::ConnectionApprovalUnavailable:
      return "approval_unavailable";
    // A card that ran out, the device's rest and a card withdrawn for another session are all
    // the host's no to a request for approval; a pause and a busy host cannot take a proof now.
    case K::ConnectionApprovalRejected:
    case K::ConnectionApprovalTimedOut:
    case K::ApprovalHeldBack:
    case K::ApprovalHostBusy:
      return "host_rejected";
    case K::HeldBack:
    case K::HostBusy:
      return "authentication_unavailable";
    default:
      return kAuthenticationFailedReason;
  }
}

// Separates what the code merges. A pause and a busy host both read authentication_unavailable,
// but the detail says host_paused for one and host_busy for the other. Kinds without a detail give
// nothing, and the REJECT then leaves it out.
std::optional<std::string_view> reject_reason_detail(const HostHandshakeError& e) {
  switch (e.kind()) {
    case K::ConnectionApprovalTimedOut:
      return "approval_timeout";
    case K::ApprovalHeldBack:
      return "approval_cooldown";
    case K::HeldBack:
      return "host_paused";
    case K::HostBusy:
    case K::ApprovalHostBusy:
      return "host_busy";
    case K::ControllerLeft:
      return "controller_left";
    default:
      return std::nullopt;
  }
}

// Translates the door's refusal into a handshake error. Only the two held-back kinds keep a
// waiting time and a cause; for the others the kind alone is carried over.
HostHandshakeError refusal_error(const HostRefusal& refusal) {
  if (refusal.kind != K::HeldBack && refusal.kind != K::ApprovalHeldBack) return HostHandshakeError(refusal.kind);
  // At least 1 is reported, so a controller is not told to retry after zero: counts of 0 or -3
  // become 1, and 12 stays 12. Taking the maximum while the value is still signed keeps a negative
  // count from turning into a huge unsigned one.
  const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(refusal.retry_after.count(), 1));
  return HostHandshakeError::held_back(refusal.kind, seconds, static_cast<std::uint8_t>(refusal.cause));
}

// Answers for the same two kinds that refusal_error builds through held_back; for other kinds
// there is no waiting time to read.
std::optional<std::uint64_t> retry_after_seconds(const HostHandshakeError& e) {
  if (e.kind() != K::HeldBack && e.kind() != K::ApprovalHeldBack) return std::nullopt;
  return e.retry_after();
}

support::SecretBuffer fresh_host_nonce(support::RandomSource& random) {
  support::SecretBuffer nonce(kHostNonceBytes);
  random.fill(nonce.bytes());
  return nonce;
}

// Checks everything that host_steps later takes for granted about its own side, and returns the
// first fault found. The arguments are taken by value, so they are used up even when the result is
// an error. The DTLS binding starts out as a default and no door is passed in; a caller that needs
// them sets them on the result before the run.
std::expected<HostHandshakeContext, HostHandshakeError> new_host_handshake_context(
    std::string session_id, std::string controller_device_id, std::string host_device_id,
    domain::DeviceSigningKey host_key, support::SecretBuffer host_nonce, domain::RemoteMode mode,
    std::vector<domain::RemoteCapability> capabilities, support::SteadyClock::duration timeout) {
  if (!is_handshake_token(session_id)) return std::unexpected(K::InvalidSessionId);
  if (!is_handshake_token(controller_device_id)) return std::unexpected(K::InvalidControllerFingerprint);
  if (!is_handshake_token(host_device_id)) return std::unexpected(K::InvalidHostFingerprint);
  // The host later signs with this key under this id, so the two must belong together from the
  // start.
  if (host_key.device_id() != host_device_id) return std::unexpected(K::HostIdentityMismatch);
  if (host_nonce.size() < kMinNonceBytes || host_nonce.size() > kMaxNonceBytes)
    return std::unexpected(K::HostNonceInvalid);
  // PROVE has to ask for exactly the context's capabilities, so requiring this one here means that
  // no handshake can succeed without it.
  if (!domain::holds(capabilities, domain::RemoteCapability::ViewScreen))
    return std::unexpected(K::ViewCapabilityRequired);
  if (timeout <= support::SteadyClock::duration::zero()) return std::unexpected(K::InvalidTimeout);
  return HostHandshakeContext{std::move(session_id),
                              std::move(controller_device_id),
                              std::move(host_device_id),
                              std::move(host_key),
                              std::move(host_nonce),
                              mode,
                              std::move(capabilities),
                              timeout,
                              DtlsBinding{},
                              {}};
}

support::Awaitable<std::expected<HostHandshakeOutcome, HostHandshakeError>> run_host_handshake(
    const HostHandshakeContext& context, HandshakeChannel& channel, remote_control::SharedSecretVerifier verifier,
    SharedConnectionApprovalCallback approval, support::asio::thread_pool& blocking_pool) {
  // Checked again because a context can also be filled without new_host_handshake_context. This
  // error returns at once, with no message read and no REJECT sent.
  if (context.timeout <= support::SteadyClock::duration::zero())
    co_return std::unexpected(HostHandshakeError(K::InvalidTimeout));
  auto steps = host_steps(context, channel, std::move(verifier), std::move(approval), blocking_pool);
  auto limited = co_await support::with_timeout(context.timeout, std::move(steps));
  // Timeout is the assumed result and is replaced only when the steps finished within the limit,
  // be it with an outcome or with an error of their own.
  Result<HostHandshakeOutcome> out = std::unexpected(HostHandshakeError(K::Timeout));
  if (limited) out = std::move(*limited);
  if (out) co_return std::move(out);
  // Sent outside with_timeout, so a handshake that ran out of time can still tell the controller
  // so. Whether the REJECT got through does not change the error returned.
  auto rejecting = send_reject(context, channel, reject_for(out.error()));
  co_await std::move(rejecting);
  co_return std::move(out);
}

support::Awaitable<void> refuse_host_handshake(const HostHandshakeContext& context, HandshakeChannel& channel,
                                               std::string_view reason_code) {
  // The channel is a parameter of the lambda and not a capture: the lambda object is a temporary
  // that is gone before the coroutine runs, so captures would dangle, while parameters are kept in
  // the coroutine's frame.
  auto reading = support::with_timeout(context.timeout, [](HandshakeChannel& channel) -> support::Awaitable<void> {
    auto first = co_await receive_message(channel);
    // The controller is allowed its HELLO and then one further message, normally PROVE, before the
    // answer. If the first message is missing or of another type, there is no second read.
    if (first && std::holds_alternative<Hello>(*first)) (void)co_await receive_message(channel);
  }(channel));
  (void)co_await std::move(reading);
  Reject reject;
  reject.reason_code = std::string(reason_code);
  auto rejecting = send_reject(context, channel, std::move(reject));
  co_await std::move(rejecting);
}

// Runs the handshake from a plain configuration and a data channel. The context and the adapter
// live in this frame and the inner coroutine refers to both, so it has to be awaited here and not
// handed on.
support::Awaitable<std::expected<HostHandshakeOutcome, HostHandshakeError>> run_host_handshake(
    HostHandshakeConfig config, support::SteadyClock::duration time_limit, DataChannel& channel,
    support::asio::thread_pool& blocking_pool) {
  auto context =
      new_host_handshake_context(std::move(config.session_id), std::move(config.controller_fingerprint),
                                 std::move(config.host_fingerprint), std::move(config.host_identity),
                                 std::move(config.host_nonce), config.mode, std::move(config.capabilities), time_limit);
  // A faulty configuration ends here, before the channel is touched, so the controller gets no
  // REJECT for it.
  if (!context) co_return std::unexpected(context.error());
  // Must be set before the run starts, since the PROVE transcript includes the binding; with the
  // default left in place, a signature made over the real binding would not verify.
  context->dtls = config.dtls;
  DataChannelHandshakeChannel adapter(channel);
  auto run =
      run_host_handshake(*context, adapter, std::move(config.verifier), std::move(config.approval), blocking_pool);
  auto result = co_await std::move(run);
  co_return std::move(result);
}

}  // namespace velmar::remote_control
