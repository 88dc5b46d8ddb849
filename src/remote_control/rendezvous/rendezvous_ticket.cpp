/*
 * Parses a JSON ticket body into a payload, checks its values, and converts it into the form a
 * session start uses; it also writes a payload back to JSON and renders both forms for
 * diagnostics. The small readers share one result type, Read, so a mismatch anywhere in the
 * document ends as a single InvalidPayload. Reading checks only the JSON shape and known names;
 * ids, expiry, endpoint and token are judged by the validation step. The conversion step does not
 * repeat those checks, so validation has to run before it. JSON trees that held secrets are wiped
 * once their strings have been copied or written out.
 */
#include "remote_control/rendezvous/rendezvous_ticket.hpp"

#include <array>

#include "domain/device_signature.hpp"
#include "remote_control/transport/config_checks.hpp"
#include "support/base64url.hpp"
#include "support/diagnostic.hpp"
#include "support/json.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using support::Json;
// Applies to the ticket and session ids; the device ids are checked by is_printable_token instead.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxSignalingEndpointBytes = 2048;
constexpr std::size_t kMinBearerTokenBytes = 32;
constexpr std::size_t kMaxBearerTokenBytes = 8192;
// Limits the text before a decode buffer is sized from it. The largest nonce, 256 bytes, takes 342
// base64url characters without padding, so it fits; 512 characters could hold 384 bytes, which is
// why the decoded size has its own limit.
constexpr std::size_t kMaxNonceTextBytes = 512;
constexpr std::size_t kMinNonceBytes = 16;
constexpr std::size_t kMaxNonceBytes = 256;

// Carries no reason on purpose of its type: callers can tell that reading failed, but not which
// member caused it.
struct Unreadable {};
template <typename T>
using Read = std::expected<T, Unreadable>;
// Converts to a failed Read of whatever T the returning function uses.
constexpr auto kUnreadable = std::unexpected(Unreadable{});

// The members of one object, by position in `names`; also accepts the array form (values in
// table order). `optional_last`: the last member may be missing from the array.
template <std::size_t N>
Read<std::array<const Json*, N>> members(const Json& value, const std::array<std::string_view, N>& names,
                                         bool optional_last = false) {
  // Starts as all null pointers, and null later means "member missing". The others point into
  // `value`, so the JSON tree must outlive the result.
  std::array<const Json*, N> out{};
  if (value.is_array()) {
    // With 14 names and `optional_last`, 13 or 14 values pass while 12 or 15 are refused; at 13,
    // out[13] stays null.
    if (value.size() != N && !(optional_last && value.size() == N - 1)) return kUnreadable;
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return kUnreadable;
  // Unknown keys are skipped and a missing name is no error here. Whether a null entry is
  // acceptable is left to the reader of that member, so `optional_last` has no effect on the
  // object form.
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < N; ++i)
      if (it.key() == names[i]) out[i] = &it.value();
  }
  return out;
}

// A missing member and a JSON null are both refused, unlike in optional_text.
Read<std::string> text(const Json* v) {
  if (v == nullptr || !v->is_string()) return kUnreadable;
  return v->get<std::string>();
}

// Has two levels of result: a missing or null member succeeds with an empty optional, while a
// value of another type, such as a number, fails the read.
Read<std::optional<std::string>> optional_text(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return kUnreadable;
  return std::optional<std::string>{v->get<std::string>()};
}

// A name as a string, or as an object whose only key is the name with a null value.
Read<std::string> enum_name(const Json* v) {
  if (v == nullptr) return kUnreadable;
  if (v->is_string()) return v->get<std::string>();
  // The size test comes before begin(), so an empty object is never dereferenced. For example,
  // {"X": null} gives "X", while {"X": 1} is refused.
  if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) return v->begin().key();
  return kUnreadable;
}

// An unknown name fails the read. A name that parses but is not allowed for tickets gets through
// and is refused later as UnsupportedMode.
Read<domain::RemoteMode> mode(const Json* v) {
  auto name = enum_name(v);
  if (!name) return kUnreadable;
  auto m = domain::parse_mode_name(*name);
  if (!m) return kUnreadable;
  return *m;
}

// One unknown name refuses the whole list. Order and duplicates are kept here;
// convert_ticket_ice_servers is what refuses a repeated capability.
Read<std::vector<domain::RemoteCapability>> capabilities(const Json* v) {
  if (v == nullptr || !v->is_array()) return kUnreadable;
  std::vector<domain::RemoteCapability> out;
  for (const auto& item : *v) {
    auto name = enum_name(&item);
    if (!name) return kUnreadable;
    auto c = domain::parse_capability_name(*name);
    if (!c) return kUnreadable;
    out.push_back(*c);
  }
  return out;
}

// T is the type the ticket field is stored in: 16 bits for the version, 64 for the expiry. The
// helper's own error is replaced by Unreadable.
template <typename T>
Read<T> integer(const Json* v) {
  if (v == nullptr) return kUnreadable;
  auto n = support::json_integer<T>(*v, "");
  if (!n) return kUnreadable;
  return *n;
}

// Both members are required, and the array form must hold exactly two values, endpoint first.
Read<RendezvousSignalingPayload> signaling(const Json* v) {
  if (v == nullptr) return kUnreadable;
  auto m = members<2>(*v, {"endpoint", "bearerToken"});
  if (!m) return kUnreadable;
  auto endpoint = text((*m)[0]);
  auto token = text((*m)[1]);
  if (!endpoint || !token) return kUnreadable;
  return RendezvousSignalingPayload(std::move(*endpoint), std::move(*token));
}

Read<std::vector<RendezvousIceServerPayload>> ice_servers(const Json* v) {
  // A missing list means no servers, but an explicit JSON null reaches the next check and is
  // refused.
  if (v == nullptr) return std::vector<RendezvousIceServerPayload>{};
  if (!v->is_array()) return kUnreadable;
  std::vector<RendezvousIceServerPayload> out;
  for (const auto& item : *v) {
    // The object form may leave out username and credential; the array form needs all three
    // values, with null standing for an absent one.
    auto m = members<3>(item, {"urls", "username", "credential"});
    // Only the presence and type of `urls` are checked, so an empty array is still readable at
    // this stage.
    if (!m || (*m)[0] == nullptr || !(*m)[0]->is_array()) return kUnreadable;
    std::vector<std::string> urls;
    for (const auto& u : *(*m)[0]) {
      auto t = text(&u);
      if (!t) return kUnreadable;
      urls.push_back(std::move(*t));
    }
    auto username = optional_text((*m)[1]);
    auto credential = optional_text((*m)[2]);
    if (!username || !credential) return kUnreadable;
    out.emplace_back(std::move(urls), std::move(*username), std::move(*credential));
  }
  return out;
}

Read<RendezvousTicketPayload> read_ticket(const Json& root) {
  // The order is part of the format: it fixes the positions in the array form and the f[...]
  // indexes below, so a name can't be moved without changing both.
  static constexpr std::array<std::string_view, 14> kNames{
      "protocolVersion", "ticketId",     "sessionId", "controllerDeviceId",    "hostDeviceId", "hostPublicKey",
      "hostDisplayName", "hostPlatform", "mode",      "requestedCapabilities", "nonce",        "expiresAt",
      "signaling",       "iceServers"};
  // Only `iceServers`, being last, may be left out of the array form.
  auto m = members<14>(root, kNames, true);
  if (!m) return kUnreadable;
  const auto& f = *m;
  RendezvousTicketPayload t;
  // All members are read before any result is tested, so one failure branch covers them and can
  // clean up the nonce.
  auto version = integer<std::uint16_t>(f[0]);
  auto ticket_id = text(f[1]);
  auto session_id = text(f[2]);
  auto controller = text(f[3]);
  auto host = text(f[4]);
  auto key = text(f[5]);
  auto name = text(f[6]);
  auto platform = text(f[7]);
  auto m_mode = mode(f[8]);
  auto caps = capabilities(f[9]);
  auto nonce = text(f[10]);
  auto expires = integer<std::uint64_t>(f[11]);
  auto sig = signaling(f[12]);
  auto ice = ice_servers(f[13]);
  if (!version || !ticket_id || !session_id || !controller || !host || !key || !name || !platform || !m_mode || !caps ||
      !nonce || !expires || !sig || !ice) {
    // The nonce is still a plain local string here, not yet owned by the payload whose destructor
    // would wipe it. The token and ICE credentials sit in types that wipe themselves.
    if (nonce) support::wipe_string(*nonce);
    return kUnreadable;
  }
  t.protocol_version = *version;
  t.ticket_id = std::move(*ticket_id);
  t.session_id = std::move(*session_id);
  t.controller_device_id = std::move(*controller);
  t.host_device_id = std::move(*host);
  t.host_public_key = std::move(*key);
  t.host_display_name = std::move(*name);
  t.host_platform = std::move(*platform);
  t.mode = *m_mode;
  t.requested_capabilities = std::move(*caps);
  t.nonce = std::move(*nonce);
  t.expires_at = *expires;
  t.signaling = std::move(*sig);
  t.ice_servers = std::move(*ice);
  return t;
}

// Shows whether a value was present without showing the value.
std::string redacted_optional(const std::optional<std::string>& v) {
  return v ? support::diag_some(support::diag_text("<redacted>")) : support::diag_none();
}

std::string capability_list_form(const std::vector<domain::RemoteCapability>& caps) {
  std::vector<std::string> forms;
  for (auto c : caps) forms.emplace_back(variant_name(c));
  return support::diag_list(forms);
}

}  // namespace

bool is_visible_ascii(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  // Refuses the space (0x20), DEL (0x7F) and every byte of a multi-byte UTF-8 character, since
  // those are 0x80 or above.
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::expected<RendezvousTicketPayload, domain::RendezvousTicketError> deserialize_rendezvous_ticket(
    std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto json = support::parse_json_strict(text);
  if (!json) return std::unexpected(domain::RendezvousTicketError::InvalidPayload);
  auto ticket = read_ticket(*json);
  // Must come after read_ticket, which reads through pointers into this tree, and before the
  // result is tested, so that a refused ticket has its JSON strings wiped too.
  support::wipe_json_strings(*json);
  if (!ticket) return std::unexpected(domain::RendezvousTicketError::InvalidPayload);
  return std::move(*ticket);
}

std::string serialize_rendezvous_ticket(const RendezvousTicketPayload& t) {
  Json out = Json::object();
  out["protocolVersion"] = t.protocol_version;
  out["ticketId"] = t.ticket_id;
  out["sessionId"] = t.session_id;
  out["controllerDeviceId"] = t.controller_device_id;
  out["hostDeviceId"] = t.host_device_id;
  out["hostPublicKey"] = t.host_public_key;
  out["hostDisplayName"] = t.host_display_name;
  out["hostPlatform"] = t.host_platform;
  out["mode"] = wire_name(t.mode);
  out["requestedCapabilities"] = serialize_capability(t.requested_capabilities);
  out["nonce"] = t.nonce;
  out["expiresAt"] = t.expires_at;
  Json sig = Json::object();
  sig["endpoint"] = t.signaling.endpoint;
  sig["bearerToken"] = t.signaling.bearer_token;
  out["signaling"] = std::move(sig);
  Json ice = Json::array();
  for (const auto& s : t.ice_servers) {
    Json entry = Json::object();
    entry["urls"] = s.urls;
    // An absent value leaves its key out, which optional_text reads back as an empty optional.
    if (s.username) entry["username"] = *s.username;
    if (s.credential) entry["credential"] = *s.credential;
    ice.push_back(std::move(entry));
  }
  out["iceServers"] = std::move(ice);
  auto text = support::dump_json(out);
  // The tree holds its own copies of the nonce, token and credentials, so it is wiped as soon as
  // the text exists. The returned text still contains them and belongs to the caller.
  support::wipe_json_strings(out);
  // A failed dump comes back as an empty string, so callers have to test for that.
  return text ? std::move(*text) : std::string();
}

std::expected<void, domain::RendezvousTicketError> check_signaling_endpoint(std::string_view endpoint) {
  using E = domain::RendezvousTicketError;
  // Surrounding white space is refused rather than trimmed, so the endpoint that passes is exactly
  // the one stored in the ticket.
  if (endpoint.empty() || endpoint.size() > kMaxSignalingEndpointBytes || !support::is_valid_utf8(endpoint) ||
      support::trim_unicode_white_space(endpoint) != endpoint)
    return std::unexpected(E::InvalidSignalingEndpoint);
  auto url = support::parse_url(endpoint);
  if (!url || !url->has_host() || url->has_credentials() || url->query || url->fragment)
    return std::unexpected(E::InvalidSignalingEndpoint);
  if (url->scheme == "wss") return {};
  // Plain ws to another host gets its own error, InsecureSignalingEndpoint; a scheme other than ws
  // or wss falls through to InvalidSignalingEndpoint.
  if (url->scheme == "ws") {
    if (support::is_loopback_host(*url)) return {};
    return std::unexpected(E::InsecureSignalingEndpoint);
  }
  return std::unexpected(E::InvalidSignalingEndpoint);
}

// The first failing check decides the error, so reordering the checks changes what a ticket with
// several faults reports. Capabilities, nonce and ICE servers are not looked at here.
std::expected<void, domain::RendezvousTicketError> validate_rendezvous_ticket(const RendezvousTicketPayload& t,
                                                                              std::uint64_t now) {
  using E = domain::RendezvousTicketError;
  if (t.protocol_version != kRendezvousProtocolVersion) return std::unexpected(E::ProtocolVersionMismatch);
  if (!is_visible_ascii(t.ticket_id, kMaxIdBytes)) return std::unexpected(E::InvalidTicketId);
  if (!is_visible_ascii(t.session_id, kMaxIdBytes)) return std::unexpected(E::InvalidSessionId);
  if (!domain::is_printable_token(t.controller_device_id)) return std::unexpected(E::InvalidControllerDeviceId);
  if (!domain::is_printable_token(t.host_device_id)) return std::unexpected(E::InvalidHostDevice);
  // A ticket can't name one device as both host and controller.
  if (t.host_device_id == t.controller_device_id) return std::unexpected(E::InvalidHostDevice);
  // Ties the host key to the host device id; the helper's error is passed on unchanged.
  if (auto r = domain::verify_public_key_fingerprint(t.host_public_key, t.host_device_id); !r)
    return std::unexpected(r.error());
  if (!domain::is_valid_display_text(t.host_display_name, domain::kMaxDisplayNameBytes))
    return std::unexpected(E::InvalidHostMetadata);
  if (!domain::is_valid_display_text(t.host_platform, domain::kMaxPlatformBytes))
    return std::unexpected(E::InvalidHostMetadata);
  if (t.mode != domain::RemoteMode::View && t.mode != domain::RemoteMode::RequestControl)
    return std::unexpected(E::UnsupportedMode);
  // Must precede the subtraction below, which is unsigned and would wrap for a past expiry. With
  // now = 1000, an expiry of 1000 is Expired, 1001 to 1300 pass, and 1301 is LifetimeTooLong.
  if (t.expires_at <= now) return std::unexpected(E::Expired);
  if (t.expires_at - now > kMaxTicketLifetimeSeconds) return std::unexpected(E::LifetimeTooLong);
  if (auto r = check_signaling_endpoint(t.signaling.endpoint); !r) return std::unexpected(r.error());
  // The minimum needs its own test because is_visible_ascii only demands one byte.
  if (t.signaling.bearer_token.size() < kMinBearerTokenBytes ||
      !is_visible_ascii(t.signaling.bearer_token, kMaxBearerTokenBytes))
    return std::unexpected(E::InvalidBearerToken);
  return {};
}

std::expected<ValidatedRendezvousTicket, domain::RendezvousTicketError> convert_ticket_ice_servers(
    RendezvousTicketPayload ticket, const std::vector<domain::RemoteCapability>& expected) {
  using E = domain::RendezvousTicketError;
  // Collects the requested capabilities in ticket order while refusing repeats, and later becomes
  // the capability list of the result.
  std::vector<domain::RemoteCapability> seen;
  for (auto c : ticket.requested_capabilities) {
    for (auto s : seen)
      if (s == c) return std::unexpected(E::CapabilityMismatch);
    seen.push_back(c);
  }
  // Equal sizes plus every expected item found means equal sets, whatever the order: {A, B}
  // matches {B, A} but not {A, C}. This relies on `expected` holding no repeats, since only the
  // ticket's side is checked for them.
  if (seen.size() != expected.size()) return std::unexpected(E::CapabilityMismatch);
  for (auto e : expected) {
    bool found = false;
    for (auto s : seen) found = found || s == e;
    if (!found) return std::unexpected(E::CapabilityMismatch);
  }

  if (ticket.nonce.empty() || ticket.nonce.size() > kMaxNonceTextBytes) return std::unexpected(E::InvalidNonce);
  // Decoding goes straight into a SecretBuffer, so no ordinary container holds the raw nonce on
  // the way.
  support::SecretBuffer nonce(support::decoded_base64url_size(ticket.nonce));
  auto decoded = support::decode_base64url_into(ticket.nonce, nonce.bytes());
  if (!decoded || *decoded < kMinNonceBytes || *decoded > kMaxNonceBytes) return std::unexpected(E::InvalidNonce);
  // Cuts the buffer to the bytes actually written, so its size is the nonce length.
  nonce.resize(*decoded);

  // One bad server refuses the ticket; the transport's own reason stays out of the error,
  // which must not carry user names or credentials.
  std::vector<IceServerConfig> servers;
  // The entries are moved from, which is fine because the ticket was taken by value and is not
  // used again after a refusal.
  for (auto& entry : ticket.ice_servers) {
    auto checked = check_ice_server(
        IceServerConfig{std::move(entry.urls), std::move(entry.username), std::move(entry.credential)});
    if (!checked) return std::unexpected(E::InvalidIceConfiguration);
    servers.push_back(std::move(*checked));
  }
  // Each server has passed alone by now; the assembled configuration is checked as a whole and
  // reports the same error.
  auto transport = default_transport_config(std::move(servers));
  if (!validate_transport_config(transport)) return std::unexpected(E::InvalidIceConfiguration);

  // No check follows, so a result is filled only for a ticket that passed them all. The nonce goes
  // in as decoded bytes, and its text form is wiped when `ticket` is destroyed.
  ValidatedRendezvousTicket out;
  out.ticket_id = std::move(ticket.ticket_id);
  out.session_id = std::move(ticket.session_id);
  out.controller_device_id = std::move(ticket.controller_device_id);
  out.host_device_id = std::move(ticket.host_device_id);
  out.host_public_key = std::move(ticket.host_public_key);
  out.host_display_name = std::move(ticket.host_display_name);
  out.host_platform = std::move(ticket.host_platform);
  out.capabilities = std::move(seen);
  out.nonce = std::move(nonce);
  out.signaling_endpoint = std::move(ticket.signaling.endpoint);
  out.bearer_token = std::move(ticket.signaling.bearer_token);
  out.transport = std::move(transport);
  out.expires_at = ticket.expires_at;
  out.mode = ticket.mode;
  return out;
}

// Ids, the host key, the endpoint and ICE URLs are printed as they are. The nonce and token print
// as redacted even when empty, while an absent username or credential shows as none.
std::string diagnostic_form(const RendezvousTicketPayload& t) {
  using support::diag_text;
  std::vector<std::string> ice;
  for (const auto& s : t.ice_servers) {
    std::vector<std::string> urls;
    for (const auto& u : s.urls) urls.push_back(diag_text(u));
    ice.push_back(
        support::diag_record("RendezvousIceServerPayload", {{"urls", support::diag_list(urls)},
                                                            {"username", redacted_optional(s.username)},
                                                            {"credential", redacted_optional(s.credential)}}));
  }
  return support::diag_record(
      "RendezvousTicketPayload",
      {{"protocol_version", support::diag_int(t.protocol_version)},
       {"ticket_id", diag_text(t.ticket_id)},
       {"session_id", diag_text(t.session_id)},
       {"controller_device_id", diag_text(t.controller_device_id)},
       {"host_device_id", diag_text(t.host_device_id)},
       {"host_public_key", diag_text(t.host_public_key)},
       {"host_display_name", diag_text(t.host_display_name)},
       {"host_platform", diag_text(t.host_platform)},
       {"mode", std::string(variant_name(t.mode))},
       {"requested_capabilities", capability_list_form(t.requested_capabilities)},
       {"nonce", diag_text("<redacted>")},
       {"expires_at", support::diag_int(t.expires_at)},
       {"signaling", support::diag_record("RendezvousSignalingPayload", {{"endpoint", diag_text(t.signaling.endpoint)},
                                                                         {"bearer_token", diag_text("<redacted>")}})},
       {"ice_servers", support::diag_list(ice)}});
}

// The transport part comes from its own diagnostic_form, so what is shown of the ICE servers is
// decided there.
std::string diagnostic_form(const ValidatedRendezvousTicket& t) {
  using support::diag_text;
  return support::diag_record("ValidatedRendezvousTicket", {{"ticket_id", diag_text(t.ticket_id)},
                                                            {"session_id", diag_text(t.session_id)},
                                                            {"controller_device_id", diag_text(t.controller_device_id)},
                                                            {"host_device_id", diag_text(t.host_device_id)},
                                                            {"host_public_key", diag_text(t.host_public_key)},
                                                            {"host_display_name", diag_text(t.host_display_name)},
                                                            {"host_platform", diag_text(t.host_platform)},
                                                            {"capabilities", capability_list_form(t.capabilities)},
                                                            {"nonce", diag_text("<redacted>")},
                                                            {"signaling_endpoint", diag_text(t.signaling_endpoint)},
                                                            {"bearer_token", diag_text("<redacted>")},
                                                            {"transport", diagnostic_form(t.transport)},
                                                            {"expires_at", support::diag_int(t.expires_at)},
                                                            {"mode", std::string(variant_name(t.mode))}});
}

}  // namespace velmar::remote_control
