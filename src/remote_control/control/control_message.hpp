#pragma once
// Control messages on the "remote-control" data channel after the handshake: the envelope
// (only "type" read first), the host's decoder, and the error sets of decoding and of
// handling a decoded INPUT.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "remote_control/control/display_control.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/control/native_input.hpp"
#include "remote_control/files/file_message.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "support/json.hpp"

namespace velmar::remote_control {

// The "type" of one control message: a JSON object's string member "type" (other members are
// skipped unread, a second "type" is an error), or the first element of a JSON array; only
// white space may follow the value.
std::expected<std::string, support::JsonError> read_control_message_type(std::string_view bytes);

class ControlChannelError {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    TooLarge,  // carries the maximum and the actual length
    MissingType,
    UnsupportedType,  // carries the type text
    Input,            // carries an InputChannelError
    DisplayControl,   // carries a DisplayControlChannelError
    DisplayInfo,      // carries a DisplayInfoChannelError
    FileTransfer,     // carries a FileMessageError
    InvalidDecision,
    ChannelUnavailable,
  };
  using Inner = std::variant<std::monostate, InputChannelError, DisplayControlChannelError, DisplayInfoChannelError,
                             FileMessageError>;

  ControlChannelError(Kind kind) : kind_(kind) {}  // NOLINT
  static ControlChannelError too_large(std::uint64_t maximum, std::uint64_t actual) {
    ControlChannelError e(Kind::TooLarge);
    e.maximum_ = maximum;
    e.actual_ = actual;
    return e;
  }
  static ControlChannelError unsupported_type(std::string type) {
    ControlChannelError e(Kind::UnsupportedType);
    e.type_ = std::move(type);
    return e;
  }
  static ControlChannelError input(InputChannelError inner) { return wrap(Kind::Input, std::move(inner)); }
  static ControlChannelError display_control(DisplayControlChannelError inner) {
    return wrap(Kind::DisplayControl, std::move(inner));
  }
  static ControlChannelError display_info(DisplayInfoChannelError inner) {
    return wrap(Kind::DisplayInfo, std::move(inner));
  }
  static ControlChannelError file_transfer(FileMessageError inner) { return wrap(Kind::FileTransfer, inner); }

  Kind kind() const { return kind_; }
  std::uint64_t maximum() const { return maximum_; }
  std::uint64_t actual() const { return actual_; }
  const std::string& type() const { return type_; }
  const Inner& inner() const { return inner_; }
  friend bool operator==(const ControlChannelError&, const ControlChannelError&) = default;

 private:
  static ControlChannelError wrap(Kind kind, Inner inner) {
    ControlChannelError e(kind);
    e.inner_ = std::move(inner);
    return e;
  }
  Kind kind_;
  std::uint64_t maximum_ = 0;
  std::uint64_t actual_ = 0;
  std::string type_;
  Inner inner_;
};
std::string display_message(const ControlChannelError& e);
std::string diagnostic_form(const ControlChannelError& e);

// What the host decodes, not yet checked against its session.
using HostInboundMessage = std::variant<OwnedInputWireFrame, DisplayControlFrame, FileTransferRequest>;

// Size (1 to 8192 bytes), envelope, then the message its type names: INPUT, SWITCH_DISPLAY
// and the three file requests of the control channel. A pure function.
std::expected<HostInboundMessage, ControlChannelError> decode_host_inbound_message(std::string_view bytes);

// What the controller decodes: a handshake message (the loop wants a DECISION), a checked
// DISPLAY_SWITCH_RESULT, a checked DISPLAY_INFO, or a file response. Nothing here is compared
// with the running session yet.
using ControllerInboundMessage =
    std::variant<SessionHandshakeMessage, DisplaySwitchResultFrame, DisplayInfoFrame, FileTransferResponse>;

// Size (1 to 8192 bytes), envelope, then the message its type names: DECISION,
// DISPLAY_SWITCH_RESULT, DISPLAY_INFO, FILE_RESPONSE. A pure function.
std::expected<ControllerInboundMessage, ControlChannelError> decode_controller_inbound_message(std::string_view bytes);

// Why the host did not carry out a decoded INPUT.
class InputDispatchError {
 public:
  enum class Kind : std::uint8_t { Policy, FrameCheck, Channel, Injection };
  using Inner = std::variant<AuthorizationGrantError, RemoteInputFrameError, InputChannelError, NativeInputError>;
  explicit InputDispatchError(Inner inner) : inner_(std::move(inner)) {}
  Kind kind() const { return static_cast<Kind>(inner_.index()); }
  const Inner& inner() const { return inner_; }

 private:
  Inner inner_;
};
std::string display_message(const InputDispatchError& e);

}  // namespace velmar::remote_control
