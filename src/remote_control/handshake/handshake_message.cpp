/*
 * Translates handshake messages between their structs and JSON objects whose "type" member names
 * the variant. Reading parses the text strictly, picks the member list by tag and stops at the
 * first member that is missing or malformed. Writing builds a JSON object, dumps it into a secret
 * buffer and then wipes the object. Because PROVE carries a secret, both directions wipe the
 * strings of their JSON document before returning. Only the form of a message is judged here;
 * session ids, sequence numbers and signatures are passed on uncompared.
 */
#include "remote_control/handshake/handshake_message.hpp"

#include <array>

#include "domain/device_signature.hpp"

namespace velmar::remote_control {
namespace {

using support::Json;
using support::JsonError;
using support::JsonObject;

template <typename T>
using Read = std::expected<T, JsonError>;

// Indexed by the variant's alternative index in message_tag, so the order here must follow the
// alternatives of SessionHandshakeMessage: index 1 gives PROVE, index 3 gives REJECT. A new
// alternative needs an entry here, a branch in read_variant and one in to_json.
constexpr std::array<std::string_view, 6> kTags{"HELLO",  "PROVE",    "CHALLENGE",
                                                "REJECT", "DECISION", "APPROVAL_PENDING"};

JsonError unknown_variant(std::string_view what, std::string_view got, std::string_view expected) {
  return JsonError{"unknown variant `" + std::string(got) + "` for `" + std::string(what) + "`, expected one of " +
                   std::string(expected)};
}

Read<domain::RemoteMode> read_mode(const JsonObject& o, std::string_view key) {
  auto text = o.string(key);
  if (!text) return std::unexpected(text.error());
  auto m = domain::parse_mode_name(*text);
  if (!m)
    return std::unexpected(unknown_variant(key, *text, "`view`, `request_control`, `collaboration`, `full_control`"));
  return *m;
}

// One item that is no string or has an unknown name fails the whole list; nothing is skipped.
// Order and duplicates are kept, and an empty array gives an empty list.
Read<std::vector<domain::RemoteCapability>> read_capabilities(const JsonObject& o, std::string_view key) {
  auto arr = o.array(key);
  if (!arr) return std::unexpected(arr.error());
  std::vector<domain::RemoteCapability> out;
  for (const auto& item : **arr) {
    if (!item.is_string()) {
      return std::unexpected(JsonError{"invalid type: " + std::string(support::json_type_name(item)) +
                                       ", expected a string in `" + std::string(key) + "`"});
    }
    const auto& name = item.get_ref<const std::string&>();
    auto c = domain::parse_capability_name(name);
    if (!c) {
      return std::unexpected(unknown_variant(
          key, name, "`view_screen`, `keyboard_mouse`, `clipboard_read`, `clipboard_write`, `display_select`"));
    }
    out.push_back(*c);
  }
  return out;
}

// Accepts exactly the two spellings that wire_name writes, so a change to one must be made in the
// other as well.
Read<AuthenticationMethod> read_method(const JsonObject& o, std::string_view key) {
  auto text = o.string(key);
  if (!text) return std::unexpected(text.error());
  if (*text == "password") return AuthenticationMethod::Password;
  if (*text == "manual_approval") return AuthenticationMethod::ManualApproval;
  return std::unexpected(unknown_variant(key, *text, "`password`, `manual_approval`"));
}

// Expands to several statements that declare both `var` and `var_r` in the enclosing scope and may
// return from the enclosing function. It therefore needs a braced block, a name not yet used
// there, and a function whose result can be built from std::unexpected of the error.
#define VELMAR_TRY(var, expr)                            \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Members are read in the order written, so of two bad members the earlier one is reported.
// Members that the variant does not ask for are not looked at here.
Read<SessionHandshakeMessage> read_variant(const JsonObject& o, std::string_view tag) {
  if (tag == "HELLO") {
    VELMAR_TRY(version, o.integer<std::uint16_t>("protocolVersion"));
    VELMAR_TRY(session, o.string("sessionId"));
    VELMAR_TRY(seq, o.integer<std::uint64_t>("seq"));
    VELMAR_TRY(nonce, o.string("nonce"));
    VELMAR_TRY(fingerprint, o.string("deviceFingerprint"));
    return Hello{version, std::move(session), seq, std::move(nonce), std::move(fingerprint)};
  }
  if (tag == "PROVE") {
    VELMAR_TRY(session, o.string("sessionId"));
    VELMAR_TRY(seq, o.integer<std::uint64_t>("seq"));
    // Reached through a pointer into the document, since o.string would leave the secret in one
    // more plain string. The document must stay unwiped until the buffer below has been filled.
    VELMAR_TRY(secret_member, o.member("oneTimeSecret"));
    if (!secret_member->is_string()) {
      // Names only the JSON type found, so the value sent as the secret stays out of the error
      // text.
      return std::unexpected(JsonError{"invalid type: " + std::string(support::json_type_name(*secret_member)) +
                                       ", expected a string for `oneTimeSecret`"});
    }
    VELMAR_TRY(method, read_method(o, "authentication"));
    VELMAR_TRY(mode, read_mode(o, "requestedMode"));
    VELMAR_TRY(caps, read_capabilities(o, "requestedCapabilities"));
    VELMAR_TRY(key, o.string("controllerPublicKey"));
    VELMAR_TRY(fingerprint, o.string("controllerFingerprint"));
    VELMAR_TRY(signature, o.string("signature"));
    Prove p;
    p.session_id = std::move(session);
    p.seq = seq;
    p.one_time_secret = support::SecretBuffer(domain::text_bytes(secret_member->get_ref<const std::string&>()));
    p.authentication = method;
    p.requested_mode = mode;
    p.requested_capabilities = std::move(caps);
    p.controller_public_key = std::move(key);
    p.controller_fingerprint = std::move(fingerprint);
    p.signature = std::move(signature);
    return SessionHandshakeMessage(std::move(p));
  }
  if (tag == "CHALLENGE") {
    VELMAR_TRY(session, o.string("sessionId"));
    VELMAR_TRY(seq, o.integer<std::uint64_t>("seq"));
    VELMAR_TRY(nonce, o.string("hostNonce"));
    VELMAR_TRY(key, o.string("hostPublicKey"));
    VELMAR_TRY(fingerprint, o.string("hostFingerprint"));
    VELMAR_TRY(signature, o.string("signature"));
    return Challenge{std::move(session),  seq, std::move(nonce), std::move(key), std::move(fingerprint),
                     std::move(signature)};
  }
  if (tag == "REJECT") {
    VELMAR_TRY(session, o.string("sessionId"));
    VELMAR_TRY(seq, o.integer<std::uint64_t>("seq"));
    VELMAR_TRY(reason, o.string("reasonCode"));
    VELMAR_TRY(retry_after, o.optional_integer<std::uint64_t>("retryAfterSeconds"));
    VELMAR_TRY(detail, o.optional_string("reasonDetail"));
    // Kept as the text received; it is not passed through parse_pause_cause here, so an unknown
    // cause does not fail the message.
    VELMAR_TRY(paused_for, o.optional_string("pausedFor"));
    return Reject{std::move(session), seq, std::move(reason), retry_after, std::move(detail), std::move(paused_for)};
  }
  if (tag == "DECISION") {
    VELMAR_TRY(session, o.string("sessionId"));
    VELMAR_TRY(seq, o.integer<std::uint64_t>("seq"));
    VELMAR_TRY(approved, o.boolean("approved"));
    VELMAR_TRY(caps, read_capabilities(o, "grantedCapabilities"));
    VELMAR_TRY(version, o.integer<std::uint64_t>("grantVersion"));
    VELMAR_TRY(expires, o.integer<std::uint64_t>("expiresInSeconds"));
    VELMAR_TRY(reason, o.optional_string("reasonCode"));
    VELMAR_TRY(signature, o.string("signature"));
    return Decision{std::move(session),  seq, approved, std::move(caps), version, expires, std::move(reason),
                    std::move(signature)};
  }
  if (tag == "APPROVAL_PENDING") {
    // This variant has no sequence number, only the session it belongs to.
    VELMAR_TRY(session, o.string("sessionId"));
    return ApprovalPending{std::move(session)};
  }
  return std::unexpected(
      unknown_variant("type", tag, "`HELLO`, `PROVE`, `CHALLENGE`, `REJECT`, `DECISION`, `APPROVAL_PENDING`"));
}

#undef VELMAR_TRY

Json caps_json(const std::vector<domain::RemoteCapability>& caps) { return serialize_capability(caps); }

// Writes the tag first, then the members of the one alternative held. The member names must match
// those in read_variant. An alternative without a branch would go out as its "type" alone.
Json to_json(const SessionHandshakeMessage& message) {
  Json j = Json::object();
  // Room for "type" and the longest variant's nine fields: a growing member list copies the
  // members it holds, PROVE's secret among them, and frees the copies unwiped.
  j.get_ref<Json::object_t&>().reserve(10);
  j["type"] = std::string(message_tag(message));
  if (const auto* h = std::get_if<Hello>(&message)) {
    j["protocolVersion"] = h->protocol_version;
    j["sessionId"] = h->session_id;
    j["seq"] = h->seq;
    j["nonce"] = h->nonce;
    j["deviceFingerprint"] = h->device_fingerprint;
  } else if (const auto* p = std::get_if<Prove>(&message)) {
    j["sessionId"] = p->session_id;
    j["seq"] = p->seq;
    // From here the secret also sits in the JSON object, until serialize_handshake_message wipes
    // it.
    j["oneTimeSecret"] = std::string(p->one_time_secret.view());
    j["authentication"] = std::string(wire_name(p->authentication));
    j["requestedMode"] = std::string(wire_name(p->requested_mode));
    j["requestedCapabilities"] = caps_json(p->requested_capabilities);
    j["controllerPublicKey"] = p->controller_public_key;
    j["controllerFingerprint"] = p->controller_fingerprint;
    j["signature"] = p->signature;
  } else if (const auto* c = std::get_if<Challenge>(&message)) {
    j["sessionId"] = c->session_id;
    j["seq"] = c->seq;
    j["hostNonce"] = c->host_nonce;
    j["hostPublicKey"] = c->host_public_key;
    j["hostFingerprint"] = c->host_fingerprint;
    j["signature"] = c->signature;
  } else if (const auto* r = std::get_if<Reject>(&message)) {
    j["sessionId"] = r->session_id;
    j["seq"] = r->seq;
    j["reasonCode"] = r->reason_code;
    // The three optional members of REJECT are left out when unset, whereas DECISION below always
    // writes its reasonCode, as null when there is none.
    if (r->retry_after_seconds) j["retryAfterSeconds"] = *r->retry_after_seconds;
    if (r->reason_detail) j["reasonDetail"] = *r->reason_detail;
    if (r->paused_for) j["pausedFor"] = *r->paused_for;
  } else if (const auto* d = std::get_if<Decision>(&message)) {
    j["sessionId"] = d->session_id;
    j["seq"] = d->seq;
    j["approved"] = d->approved;
    j["grantedCapabilities"] = caps_json(d->granted_capabilities);
    j["grantVersion"] = d->grant_version;
    j["expiresInSeconds"] = d->expires_in_seconds;
    j["reasonCode"] = d->reason_code ? Json(*d->reason_code) : Json(nullptr);
    j["signature"] = d->signature;
  } else if (const auto* w = std::get_if<ApprovalPending>(&message)) {
    j["sessionId"] = w->session_id;
  }
  return j;
}

}  // namespace

std::string_view wire_name(AuthenticationMethod method) {
  return method == AuthenticationMethod::Password ? "password" : "manual_approval";
}

// The view points at a string literal, so it stays valid after the message is gone.
std::string_view message_tag(const SessionHandshakeMessage& message) { return kTags[message.index()]; }

std::expected<support::SecretBuffer, JsonError> serialize_handshake_message(const SessionHandshakeMessage& message) {
  Json j = to_json(message);
  auto text = support::dump_json_wiped(j);
  // Runs after the dump, which needs the strings intact, and before the result is returned, so a
  // failed dump is followed by the wipe too.
  support::wipe_json_strings(j);
  return text;
}

std::expected<SessionHandshakeMessage, JsonError> parse_session_handshake_message(std::string_view bytes) {
  auto doc = support::parse_json_strict(bytes);
  if (!doc) return std::unexpected(doc.error());
  // Starts as an error only because it needs some value; both branches below overwrite it. They
  // assign instead of returning so that each outcome passes the wipe at the end.
  Read<SessionHandshakeMessage> out = std::unexpected(JsonError{"handshake message is not an object"});
  if (auto o = JsonObject::from(*doc, "handshake message")) {
    auto tag = o->string("type");
    if (!tag) {
      out = std::unexpected(tag.error());
    } else {
      out = read_variant(*o, *tag);
    }
  } else {
    out = std::unexpected(o.error());
  }
  // The parsed message holds its own strings by now, so wiping the document does not touch it.
  support::wipe_json_strings(*doc);
  return out;
}

std::optional<std::string_view> wire_name(PauseCause cause) {
  switch (cause) {
    case PauseCause::WrongPasswords:
      return "wrong_passwords";
    case PauseCause::UnfinishedRequests:
      return "unfinished_requests";
    case PauseCause::Both:
      return "wrong_passwords_and_unfinished_requests";
    // Has no name on the wire, so the caller gets nothing to send for it.
    case PauseCause::Unknown:
      break;
  }
  return std::nullopt;
}

// Inverts wire_name by trying each named cause, which keeps the spellings in one place:
// "unfinished_requests" fails against the first cause and matches the second. Other text, the
// empty string included, gives Unknown instead of an error. A cause added to wire_name must join
// this list, or it would be read as Unknown.
PauseCause parse_pause_cause(std::string_view text) {
  for (auto cause : {PauseCause::WrongPasswords, PauseCause::UnfinishedRequests, PauseCause::Both})
    if (wire_name(cause) == text) return cause;
  return PauseCause::Unknown;
}

}  // namespace velmar::remote_control
