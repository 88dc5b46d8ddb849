/*
 * Defines two error values that pair a kind with a variant payload, and a holder for errors that
 * come from elsewhere. Both constructors are private, so a fresh error comes from a static
 * factory, and the factories settle which payload type belongs to which kind. The accessors and
 * the rendering functions depend on that pairing. A transport error can travel inside a signaling
 * error and be taken out again with its kind intact.
 */
#pragma once
// The errors of the peer transport and of its offer and answer operations.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "remote_control/transport/transport_config.hpp"

namespace velmar::remote_control {

// An error of another module carried inside one of ours, kept as its two renderings so that
// this header does not depend on that module.
struct NestedError {
  // Both strings are fixed when the error is wrapped; later changes to the source object do not
  // show here.
  std::string message;     // its display text
  std::string diagnostic;  // its diagnostic form
  // The two calls depend on E, so they are looked up through E's namespace where the template is
  // instantiated. Only the code that wraps an error has to include that error's header.
  template <typename E>
  static NestedError of(const E& e) {
    // The explicit std::string also accepts a display_message that returns a string_view;
    // diagnostic_form has to return something that converts to std::string by itself.
    return NestedError{std::string(display_message(e)), diagnostic_form(e)};
  }
};

class TransportError {
 public:
  // A new kind needs a factory and cases in variant_name and display_message, and one in
  // diagnostic_form if it has a payload.
  enum class Kind {
    TooManyIceServers,
    EmptyIceUrls,
    InvalidIceUrl,
    MissingTurnCredentials,
    UnexpectedStunCredentials,
    UsernameTooLong,
    CredentialTooLong,
    RelayRequiresTurn,
    InvalidBindAddress,
    TooManyBindAddresses,
    LocalBindAddressUnavailable,
    InvalidGatheringTimeout,
    WebRtc,
    VideoTrack,
    GatheringTimeout,
  };

  // The braces name the exact alternative that limit() looks for. The number comes from the
  // configuration constant, so changing the constant changes the message too.
  static TransportError too_many_ice_servers() { return {Kind::TooManyIceServers, std::uint64_t{kMaxIceServers}}; }
  // The empty braces build a Payload holding std::monostate, for which text() is empty, limit() is
  // 0 and nested() is null.
  static TransportError empty_ice_urls() { return {Kind::EmptyIceUrls, {}}; }
  static TransportError invalid_ice_url(std::string text) { return {Kind::InvalidIceUrl, std::move(text)}; }
  static TransportError missing_turn_credentials() { return {Kind::MissingTurnCredentials, {}}; }
  static TransportError unexpected_stun_credentials() { return {Kind::UnexpectedStunCredentials, {}}; }
  static TransportError username_too_long() { return {Kind::UsernameTooLong, std::uint64_t{kMaxIceUsernameBytes}}; }
  static TransportError credential_too_long() {
    return {Kind::CredentialTooLong, std::uint64_t{kMaxIceCredentialBytes}};
  }
  static TransportError relay_requires_turn() { return {Kind::RelayRequiresTurn, {}}; }
  static TransportError invalid_bind_address(std::string text) { return {Kind::InvalidBindAddress, std::move(text)}; }
  static TransportError too_many_bind_addresses() {
    return {Kind::TooManyBindAddresses, std::uint64_t{kMaxBindAddresses}};
  }
  static TransportError local_bind_address_unavailable() { return {Kind::LocalBindAddressUnavailable, {}}; }
  static TransportError invalid_gathering_timeout() { return {Kind::InvalidGatheringTimeout, {}}; }
  static TransportError web_rtc(std::string text) { return {Kind::WebRtc, std::move(text)}; }
  static TransportError video_track(NestedError inner) { return {Kind::VideoTrack, std::move(inner)}; }
  static TransportError gathering_timeout() { return {Kind::GatheringTimeout, {}}; }

  Kind kind() const { return kind_; }
  // The carried text of InvalidIceUrl, InvalidBindAddress and WebRtc; empty otherwise.
  std::string text() const;
  // The carried limit of the four limit variants; 0 otherwise.
  std::uint64_t limit() const;
  // Set for VideoTrack only. The pointer refers into this object, so it must not outlive the error
  // or an assignment to it.
  const NestedError* nested() const { return std::get_if<NestedError>(&payload_); }

  // Compares what a user would read, not the whole payload: two VideoTrack errors with the same
  // message but different diagnostics are equal.
  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind_ == b.kind_ && display_message(a) == display_message(b);
  }
  friend std::string display_message(const TransportError& e);
  friend std::string diagnostic_form(const TransportError& e);

 private:
  using Payload = std::variant<std::monostate, std::uint64_t, std::string, NestedError>;
  // Not explicit, because the factories return braced lists, which may not use an explicit
  // constructor.
  TransportError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view variant_name(TransportError::Kind kind);

// Errors of the offer and answer operations.
class TransportSignalingError {
 public:
  enum class Kind {
    Signaling,
    Transport,
    OfferRequiresController,
    OfferRequiresHost,
    AnswerRequiresController,
    AnswerRequiresHost,
    MissingDataChannel,
    InvalidDataChannelLabel,
    UnboundDescription,
  };

  static TransportSignalingError signaling(NestedError inner) { return {Kind::Signaling, std::move(inner)}; }
  // Keeps the whole error rather than its renderings, so a caller can still examine its kind and
  // limit through transport_error().
  static TransportSignalingError transport(TransportError inner) { return {Kind::Transport, std::move(inner)}; }
  static TransportSignalingError offer_requires_controller() { return {Kind::OfferRequiresController, {}}; }
  static TransportSignalingError offer_requires_host() { return {Kind::OfferRequiresHost, {}}; }
  static TransportSignalingError answer_requires_controller() { return {Kind::AnswerRequiresController, {}}; }
  static TransportSignalingError answer_requires_host() { return {Kind::AnswerRequiresHost, {}}; }
  static TransportSignalingError missing_data_channel(std::string label) {
    return {Kind::MissingDataChannel, std::move(label)};
  }
  // A peer's description whose media do not all run on one transport: the handshake binds one
  // DTLS connection, so a second one would carry media nobody authenticated. `why` names it.
  static TransportSignalingError unbound_description(std::string why) {
    // The wrapper type gives the reason its own alternative, apart from the plain string that
    // carries a data channel label.
    return {Kind::UnboundDescription, Unbound{std::move(why)}};
  }
  static TransportSignalingError invalid_data_channel_label(std::string expected, std::string actual) {
    return {Kind::InvalidDataChannelLabel, LabelMismatch{std::move(expected), std::move(actual)}};
  }

  Kind kind() const { return kind_; }
  // Null for every kind but Transport; the pointer lives no longer than this error's payload.
  const TransportError* transport_error() const { return std::get_if<TransportError>(&payload_); }

  friend std::string display_message(const TransportSignalingError& e);
  friend std::string diagnostic_form(const TransportSignalingError& e);

 private:
  // Filled by position in the factory, so the order of these two fields matters: swapping them
  // would swap the labels in the message.
  struct LabelMismatch {
    std::string expected;
    std::string actual;
  };
  struct Unbound {
    std::string why;
  };
  using Payload = std::variant<std::monostate, NestedError, TransportError, std::string, LabelMismatch, Unbound>;
  TransportSignalingError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view variant_name(TransportSignalingError::Kind kind);

}  // namespace velmar::remote_control
