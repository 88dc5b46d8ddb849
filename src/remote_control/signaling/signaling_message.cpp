/*
 * Turns signaling messages into JSON text and back. Reading runs in steps: the text is parsed into
 * a tree, its "type" string picks a reader, the reader pulls out the fields one by one, and the
 * result is lifted into the variant of that direction. Every refusal, from broken JSON to an
 * unknown type, ends in the same empty SignalingFormatError. Writing goes the other way: a visit
 * over the variant picks a to_json overload, whose tree is dumped as compact text. Both directions
 * take the session state names from one table, so they cannot drift apart.
 */
#include "remote_control/signaling/signaling_message.hpp"

#include <array>

#include "support/json.hpp"

namespace velmar::remote_control {
namespace {

using support::Json;
using support::JsonObject;

// Depth of 127 levels, the outer object counting as the first.
constexpr support::JsonLimits kReaderLimits{.max_depth = 127};

// One row per state: the wire name first, the display name second. read_state, wire_name and
// display_name all search it, so a new enum value needs a row here and a larger array size;
// without the row it would be written as "new".
constexpr std::array<std::pair<SignalingSessionState, std::pair<std::string_view, std::string_view>>, 8> kStates = {{
    {SignalingSessionState::New, {"new", "New"}},
    {SignalingSessionState::OfferSent, {"offer_sent", "OfferSent"}},
    {SignalingSessionState::OfferReceived, {"offer_received", "OfferReceived"}},
    {SignalingSessionState::AnswerSent, {"answer_sent", "AnswerSent"}},
    {SignalingSessionState::AnswerReceived, {"answer_received", "AnswerReceived"}},
    {SignalingSessionState::RelayPending, {"relay_pending", "RelayPending"}},
    {SignalingSessionState::Connected, {"connected", "Connected"}},
    {SignalingSessionState::Closed, {"closed", "Closed"}},
}};

// Converts to any Read<T>, so each reader can refuse with the same call whatever it returns.
std::unexpected<SignalingFormatError> fail() { return std::unexpected(SignalingFormatError{}); }

template <typename T>
using Read = std::expected<T, SignalingFormatError>;

// The JsonObject's own error is dropped here, and callers see only that the field was refused.
Read<std::string> text(const JsonObject& o, std::string_view key) {
  auto v = o.string(key);
  if (!v) return fail();
  return std::move(*v);
}
Read<std::uint64_t> u64(const JsonObject& o, std::string_view key) {
  auto v = o.integer<std::uint64_t>(key);
  if (!v) return fail();
  return *v;
}
// The result has two layers: a failed outer value means the field was refused, while a good outer
// value may still hold an empty optional. Callers test the outer layer first and pass the inner
// one on as it is.
Read<std::optional<std::string>> opt_text(const JsonObject& o, std::string_view key) {
  auto v = o.optional_string(key);
  if (!v) return fail();
  return std::move(*v);
}
Read<std::optional<std::uint16_t>> opt_u16(const JsonObject& o, std::string_view key) {
  auto v = o.optional_integer<std::uint16_t>(key);
  if (!v) return fail();
  return *v;
}
// Refuses in two cases: the field cannot be read as text, or its text is not a role that
// parse_signaling_role accepts.
Read<SignalingRole> role(const JsonObject& o, std::string_view key) {
  auto v = text(o, key);
  if (!v) return fail();
  auto r = parse_signaling_role(*v);
  if (!r) return fail();
  return *r;
}

Read<OfferMessage> read_offer(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  auto sdp = text(o, "sdp");
  if (!sdp) return fail();
  auto at = u64(o, "sentAtMs");
  if (!at) return fail();
  return OfferMessage{std::move(*sid), std::move(*sdp), *at};
}
// An answer has the same three keys as an offer, so the offer reader does the work and the fields
// are moved over. A key added to read_offer thereby becomes required for answers too.
Read<AnswerMessage> read_answer(const JsonObject& o) {
  auto offer = read_offer(o);
  if (!offer) return fail();
  return AnswerMessage{std::move(offer->session_id), std::move(offer->sdp), offer->sent_at_ms};
}
Read<IceCandidateMessage> read_candidate(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  auto candidate = text(o, "candidate");
  if (!candidate) return fail();
  auto mid = opt_text(o, "sdpMid");
  if (!mid) return fail();
  auto index = opt_u16(o, "sdpMlineIndex");
  if (!index) return fail();
  // Only the outer layer of mid and index was checked above, so either may be empty here without
  // the candidate being refused.
  return IceCandidateMessage{std::move(*sid), std::move(*candidate), std::move(*mid), *index};
}
Read<HeartbeatMessage> read_heartbeat(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  auto seq = u64(o, "sequence");
  if (!seq) return fail();
  auto at = u64(o, "sentAtMs");
  if (!at) return fail();
  return HeartbeatMessage{std::move(*sid), *seq, *at};
}
Read<CloseMessage> read_close(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  auto reason = text(o, "reason");
  if (!reason) return fail();
  return CloseMessage{std::move(*sid), std::move(*reason)};
}
// For the kinds that carry nothing but a session id. T must be an aggregate whose first member is
// that id, as the three transport reports are.
template <typename T>
Read<T> read_session_only(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  return T{std::move(*sid)};
}
Read<SessionReadyMessage> read_ready(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  auto r = role(o, "role");
  if (!r) return fail();
  auto p = role(o, "peerRole");
  if (!p) return fail();
  return SessionReadyMessage{std::move(*sid), *r, *p};
}
Read<SessionStateMessage> read_state(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  auto state_text = text(o, "state");
  if (!state_text) return fail();
  std::optional<SignalingSessionState> state;
  // Only the wire name counts: "offer_sent" gives OfferSent, while the display form "OfferSent"
  // matches no row and is refused below. The names are distinct, so at most one row can set the
  // state.
  for (const auto& [s, names] : kStates) {
    if (names.first == *state_text) state = s;
  }
  if (!state) return fail();
  auto path_text = opt_text(o, "path");
  if (!path_text) return fail();
  std::optional<TransportPath> path;
  // An empty path is accepted and stays empty. A path that is present must be exactly "direct" or
  // "relay"; "Relay", for example, refuses the whole message.
  if (*path_text) {
    if (**path_text == "direct")
      path = TransportPath::Direct;
    else if (**path_text == "relay")
      path = TransportPath::Relay;
    else
      return fail();
  }
  return SessionStateMessage{std::move(*sid), *state, path};
}
Read<ServerErrorMessage> read_error(const JsonObject& o) {
  auto sid = text(o, "sessionId");
  if (!sid) return fail();
  auto code = text(o, "code");
  if (!code) return fail();
  auto message = text(o, "message");
  if (!message) return fail();
  return ServerErrorMessage{std::move(*sid), std::move(*code), std::move(*message)};
}

// Parses the object and gives its "type" string.
Read<std::pair<Json, std::string>> typed_object(std::string_view text_in) {
  // Broken JSON, nesting beyond the limit and a top level that is not an object, such as [1], are
  // all refused alike.
  auto json = support::parse_json_strict(text_in, kReaderLimits);
  if (!json || !json->is_object()) return fail();
  auto obj = JsonObject::from(*json);
  auto type = obj->string("type");
  if (!type) return fail();
  // The tree is handed over together with the type because the caller still has to read the other
  // fields from it. The type is already a string of its own, and obj is not used after the move.
  return std::pair{std::move(*json), std::move(*type)};
}

// Wraps a reader's result in the direction's variant and passes a refusal through. T must be one
// of the alternatives of Variant.
template <typename Variant, typename T>
Read<Variant> lift(Read<T> r) {
  if (!r) return fail();
  return Variant{std::move(*r)};
}

// The five kinds both directions share.
template <typename Variant>
std::optional<Read<Variant>> read_common(const std::string& type, const JsonObject& o) {
  // There are three outcomes. An empty optional means the type is not one of these five and the
  // caller should try its own kinds. A filled optional holds either the message or a refusal, so
  // an OFFER without "sdp" is final and is not tried as something else.
  if (type == "OFFER") return lift<Variant>(read_offer(o));
  if (type == "ANSWER") return lift<Variant>(read_answer(o));
  if (type == "ICE_CANDIDATE") return lift<Variant>(read_candidate(o));
  if (type == "HEARTBEAT") return lift<Variant>(read_heartbeat(o));
  if (type == "CLOSE") return lift<Variant>(read_close(o));
  return std::nullopt;
}

// Begins every written message with the two keys all kinds share. The type goes in before the
// session id, and the to_json overloads add their own keys after both.
Json start(std::string_view type, const std::string& session_id) {
  Json j = Json::object();
  j["type"] = type;
  j["sessionId"] = session_id;
  return j;
}

Json to_json(const OfferMessage& m) {
  Json j = start("OFFER", m.session_id);
  j["sdp"] = m.sdp;
  j["sentAtMs"] = m.sent_at_ms;
  return j;
}
Json to_json(const AnswerMessage& m) {
  Json j = start("ANSWER", m.session_id);
  j["sdp"] = m.sdp;
  j["sentAtMs"] = m.sent_at_ms;
  return j;
}
Json to_json(const IceCandidateMessage& m) {
  Json j = start("ICE_CANDIDATE", m.session_id);
  j["candidate"] = m.candidate;
  j["sdpMid"] = m.sdp_mid ? Json(*m.sdp_mid) : Json(nullptr);
  // The test is on the optional, not on the number, so index 0 is written as 0 and only an absent
  // index becomes null. The same holds for an empty but present sdpMid, which stays "".
  j["sdpMlineIndex"] = m.sdp_mline_index ? Json(*m.sdp_mline_index) : Json(nullptr);
  return j;
}
Json to_json(const HeartbeatMessage& m) {
  Json j = start("HEARTBEAT", m.session_id);
  j["sequence"] = m.sequence;
  j["sentAtMs"] = m.sent_at_ms;
  return j;
}
Json to_json(const CloseMessage& m) {
  Json j = start("CLOSE", m.session_id);
  j["reason"] = m.reason;
  return j;
}
Json to_json(const DirectConnectedMessage& m) { return start("DIRECT_CONNECTED", m.session_id); }
Json to_json(const DirectFailedMessage& m) { return start("DIRECT_FAILED", m.session_id); }
Json to_json(const RelayConnectedMessage& m) { return start("RELAY_CONNECTED", m.session_id); }
Json to_json(const SessionReadyMessage& m) {
  Json j = start("SESSION_READY", m.session_id);
  j["role"] = to_string(m.role);
  j["peerRole"] = to_string(m.peer_role);
  return j;
}
Json to_json(const SessionStateMessage& m) {
  Json j = start("SESSION_STATE", m.session_id);
  j["state"] = wire_name(m.state);
  // The key is written even when no path is known, and read_state takes the null back as an empty
  // path.
  j["path"] = m.path ? Json(wire_name(*m.path)) : Json(nullptr);
  return j;
}
Json to_json(const ServerErrorMessage& m) {
  Json j = start("ERROR", m.session_id);
  j["code"] = m.code;
  j["message"] = m.message;
  return j;
}

template <typename Variant>
std::string encode_variant(const Variant& v) {
  // Texts that came out of a JSON reader or our own code are valid UTF-8; should one not
  // be, its bytes are replaced rather than the message lost.
  return std::visit([](const auto& m) { return to_json(m).dump(-1, ' ', false, Json::error_handler_t::replace); }, v);
}

}  // namespace

std::string_view wire_name(SignalingSessionState state) {
  for (const auto& [s, names] : kStates) {
    if (s == state) return names.first;
  }
  // Reached only for a value that has no row in kStates.
  return "new";
}

std::string_view display_name(SignalingSessionState state) {
  for (const auto& [s, names] : kStates) {
    if (s == state) return names.second;
  }
  return "New";
}

std::string_view wire_name(TransportPath path) { return path == TransportPath::Direct ? "direct" : "relay"; }

std::expected<SignalingServerMessage, SignalingFormatError> parse_signaling_server_message(std::string_view text_in) {
  auto typed = typed_object(text_in);
  if (!typed) return fail();
  // The optional needs no check, since typed_object refuses anything that is not an object. The
  // tree stays in typed until the function returns.
  const auto obj = *JsonObject::from(typed->first);
  const std::string& type = typed->second;
  // Returns on a refusal as well, because the optional is filled as soon as the type is known.
  if (auto common = read_common<SignalingServerMessage>(type, obj)) return std::move(*common);
  if (type == "SESSION_READY") return lift<SignalingServerMessage>(read_ready(obj));
  if (type == "SESSION_STATE") return lift<SignalingServerMessage>(read_state(obj));
  if (type == "ERROR") return lift<SignalingServerMessage>(read_error(obj));
  // Types of the other direction end here too: DIRECT_FAILED is refused by this parser, just as
  // SESSION_READY is by parse_signaling_inbound.
  return fail();
}

std::expected<SignalingInbound, SignalingFormatError> parse_signaling_inbound(std::string_view text_in) {
  auto typed = typed_object(text_in);
  if (!typed) return fail();
  const auto obj = *JsonObject::from(typed->first);
  const std::string& type = typed->second;
  if (auto common = read_common<SignalingInbound>(type, obj)) return std::move(*common);
  if (type == "DIRECT_CONNECTED") return lift<SignalingInbound>(read_session_only<DirectConnectedMessage>(obj));
  if (type == "DIRECT_FAILED") return lift<SignalingInbound>(read_session_only<DirectFailedMessage>(obj));
  if (type == "RELAY_CONNECTED") return lift<SignalingInbound>(read_session_only<RelayConnectedMessage>(obj));
  return fail();
}

// Callers must pass one of the variants. A bare OfferMessage converts to both SignalingMessage and
// SignalingServerMessage, so the call would be ambiguous.
std::string encode_signaling(const SignalingMessage& message) { return encode_variant(message); }
std::string encode_signaling(const TransportStatusMessage& message) { return encode_variant(message); }
std::string encode_signaling(const SignalingServerMessage& message) { return encode_variant(message); }

// The reference points into the message and lasts no longer than it does. The lambda spells out
// its return type because plain deduction would return a copy.
const std::string& session_id_of(const SignalingInbound& message) {
  return std::visit([](const auto& m) -> const std::string& { return m.session_id; }, message);
}
const std::string& session_id_of(const SignalingServerMessage& message) {
  return std::visit([](const auto& m) -> const std::string& { return m.session_id; }, message);
}

std::optional<SignalingMessage> as_signaling_message(const SignalingInbound& message) {
  return std::visit(
      [](const auto& m) -> std::optional<SignalingMessage> {
        using M = std::decay_t<decltype(m)>;
        // The branch must be decided at compile time: SignalingMessage has no alternative for the
        // three reports, so the other branch would not compile for them.
        if constexpr (std::is_same_v<M, DirectConnectedMessage> || std::is_same_v<M, DirectFailedMessage> ||
                      std::is_same_v<M, RelayConnectedMessage>) {
          return std::nullopt;
        } else {
          return SignalingMessage{m};
        }
      },
      message);
}

// Copies the message into the wider variant. This compiles because every alternative of
// SignalingMessage is also one of SignalingServerMessage.
SignalingServerMessage to_server_message(const SignalingMessage& message) {
  return std::visit([](const auto& m) { return SignalingServerMessage{m}; }, message);
}

}  // namespace velmar::remote_control
