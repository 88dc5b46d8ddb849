#pragma once
// The host's display list as a session publishes it (DISPLAY_INFO, snapshots): the frame, its
// rules and its JSON.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/display_topology.hpp"
#include "support/json.hpp"
#include "support/kind_error.hpp"

namespace velmar::remote_control {

using domain::build_display_topology;
using domain::DisplayInfoError;
using domain::DisplayTopology;
using domain::kMaxDisplays;
using domain::kMaxDisplaySide;
using domain::kMaxMonitorNameBytes;
using domain::RemoteDisplayDescriptor;
using domain::validate_display_descriptors;

// One descriptor as a JSON object: id, name, width, height, isPrimary. DISPLAY_INFO and the
// session snapshot write their display lists with it.
support::Json descriptor_json(const RemoteDisplayDescriptor& descriptor);
support::Json descriptors_json(const std::vector<RemoteDisplayDescriptor>& displays);
std::expected<RemoteDisplayDescriptor, support::JsonError> read_display_descriptor(const support::Json& value);

// DISPLAY_INFO: the host's topology as it announces it.
struct DisplayInfoFrame {
  std::string session_id;
  std::uint64_t grant_version = 0;
  std::uint64_t revision = 0;  // 1, 2, 3, ... within a session
  std::uint32_t current_display_id = 0;
  std::vector<RemoteDisplayDescriptor> displays;
  friend bool operator==(const DisplayInfoFrame&, const DisplayInfoFrame&) = default;
};
inline constexpr std::size_t kMaxDisplayFrameSessionIdBytes = 128;
// Every display frame travels as one control message of 1 to 8192 bytes.
inline constexpr std::size_t kMaxDisplayMessageBytes = 8192;

// Frame rules first (session id, grant version, revision), then the descriptor rules.
std::expected<void, DisplayInfoError> validate_display_info_frame(const DisplayInfoFrame& frame);

enum class DisplayInfoChannelErrorKind : std::uint8_t {
  Empty,
  TooLarge,  // carries the limit, then the actual length
  SerializeFailed,
  InvalidFrame,
  FrameCheck,  // carries the DisplayInfoError
  SendFailed,  // carries the data channel's text
};
struct DisplayInfoChannelErrorPayload {
  DisplayInfoError check{DisplayInfoError::Kind::NoDisplays};
  std::string text{};
  std::uint64_t limit = 0;
  std::uint64_t actual = 0;
  friend bool operator==(const DisplayInfoChannelErrorPayload&, const DisplayInfoChannelErrorPayload&) = default;
};
class DisplayInfoChannelError : public support::KindError<DisplayInfoChannelErrorKind, DisplayInfoChannelErrorPayload> {
 public:
  using KindError::KindError;
  static DisplayInfoChannelError too_large(std::uint64_t limit, std::uint64_t actual) {
    return {Kind::TooLarge, {.limit = limit, .actual = actual}};
  }
  static DisplayInfoChannelError frame_check(DisplayInfoError inner) { return {Kind::FrameCheck, {.check = inner}}; }
  static DisplayInfoChannelError send_failed(std::string text) { return {Kind::SendFailed, {.text = std::move(text)}}; }
  const DisplayInfoError& check() const { return payload().check; }
  const std::string& text() const { return payload().text; }
  std::uint64_t limit() const { return payload().limit; }
  std::uint64_t actual() const { return payload().actual; }
};
std::string display_message(const DisplayInfoChannelError& e);
std::string diagnostic_form(const DisplayInfoChannelError& e);

// Compact JSON, "type" "DISPLAY_INFO" first, then the fields in order; 1 to 8192 bytes.
std::expected<std::string, DisplayInfoChannelError> write_display_info_message(const DisplayInfoFrame& frame);
// Reads the frame without checking it: "type" must be "DISPLAY_INFO", every field is required,
// other members are skipped.
std::expected<DisplayInfoFrame, support::JsonError> parse_display_info_message(std::string_view text);

}  // namespace velmar::remote_control
