/*
 * Turns display-switch requests and their results into JSON text and back, and gives the texts for
 * their errors. Writers build an object and pass it through one size check; readers parse
 * strictly, check the type tag and then read the fields both messages share. Reading covers only
 * the JSON shape and the field types. The rules on values, such as non-zero numbers and when a
 * message must be present, are in validate_display_switch_result, which the parser does not call.
 */
#include "remote_control/control/display_control.hpp"

#include <fmt/format.h>

#include "remote_control/control/display_info_channel.hpp"
#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using support::Json;
using support::JsonError;
using support::JsonObject;
using FK = DisplayControlFrameError::Kind;
using CK = DisplayControlChannelError::Kind;

constexpr support::JsonLimits kReaderLimits{.max_depth = 127};

// Empty text counts as blank, and so does text made up only of Unicode white space.
bool blank(std::string_view text) { return support::trim_unicode_white_space(text).empty(); }

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_at_boundary(std::string text, std::size_t limit) {
  // From here on the text is longer than the limit, so text[limit] can be read. UTF-8 continuation
  // bytes have the form 10xxxxxx, and the loop steps back over them to a character's first byte.
  // With limit 4 and "ab中" (5 bytes), end goes 4, 3, 2 and "ab" is left.
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Returns the object only when its "type" is exactly `tag`, so the callers can read the other
// fields without checking which message they have.
std::expected<JsonObject, JsonError> tagged(const Json& value, std::string_view tag) {
  auto o = JsonObject::from(value, "message");
  if (!o) return std::unexpected(o.error());
  auto type = o->string("type");
  if (!type) return std::unexpected(type.error());
  if (*type != tag) return std::unexpected(JsonError{"unknown variant `" + *type + "` for `type`"});
  return o;
}

// The limit applies to the encoded text, in bytes. Field names and JSON escapes count too, so a
// quote inside a message takes two bytes.
std::expected<std::string, DisplayControlChannelError> finish(const Json& message) {
  auto text = support::dump_json(message);
  if (!text) return std::unexpected(CK::SerializeFailed);
  if (text->empty()) return std::unexpected(CK::Empty);
  if (text->size() > kMaxDisplayMessageBytes)
    return std::unexpected(DisplayControlChannelError::too_large(kMaxDisplayMessageBytes, text->size()));
  return std::move(*text);
}

// The bare names for diagnostic_form. The return after the switch is reached only by a value
// outside the enum.
std::string_view frame_variant(FK kind) {
  switch (kind) {
    case FK::SessionIdEmpty:
      return "SessionIdEmpty";
    case FK::SessionIdTooLong:
      return "SessionIdTooLong";
    case FK::CommittedWithMessage:
      return "CommittedWithMessage";
    case FK::RejectedWithoutMessage:
      return "RejectedWithoutMessage";
    case FK::MessageTooLong:
      return "MessageTooLong";
    case FK::GrantVersionZero:
      return "GrantVersionZero";
    case FK::SeqZero:
      return "SeqZero";
    case FK::Policy:
      return "Policy";
  }
  return "";
}

}  // namespace

// These spellings are part of the wire format, and parse_display_switch_result_message compares
// with the same two; change both together.
std::string_view wire_name(DisplaySwitchStatus status) {
  return status == DisplaySwitchStatus::Committed ? "COMMITTED" : "REJECTED";
}

std::string display_message(const DisplayControlFrameError& e) {
  switch (e.kind()) {
    case FK::SessionIdEmpty:
      return "显示器控制帧的会话标识不能为空";
    case FK::SessionIdTooLong:
      return fmt::format("显示器控制帧的会话标识超过 {} 字节", e.limit());
    case FK::CommittedWithMessage:
      return "显示器切换成功回执不能包含错误消息";
    case FK::RejectedWithoutMessage:
      return "显示器切换拒绝回执必须包含错误消息";
    case FK::MessageTooLong:
      return fmt::format("显示器切换回执错误消息超过 {} 字节", e.limit());
    case FK::GrantVersionZero:
      return "显示器切换回执的授权版本必须大于零";
    case FK::SeqZero:
      return "显示器切换回执的请求序号必须大于零";
    case FK::Policy:
      // Without a stored grant error the text simply ends after the colon.
      return "显示器控制策略拒绝: " + (e.grant_error() ? display_message(*e.grant_error()) : std::string());
  }
  return "";
}

std::string diagnostic_form(const DisplayControlFrameError& e) {
  // A Policy error without its inner error falls through to the plain name at the end.
  if (e.kind() == FK::Policy && e.grant_error())
    return support::diag_tuple("Policy", diagnostic_form(*e.grant_error()));
  if (e.kind() == FK::SessionIdTooLong || e.kind() == FK::MessageTooLong)
    return support::diag_record(frame_variant(e.kind()), {{"max", support::diag_int(e.limit())}});
  return std::string(frame_variant(e.kind()));
}

// Wording for people, with the carried text appended as it is. diagnostic_form below names the
// kind and its fields instead.
std::string display_message(const DisplayControlChannelError& e) {
  switch (e.kind()) {
    case CK::Empty:
      return "显示器控制消息不能为空";
    case CK::TooLarge:
      return fmt::format("显示器控制消息超过 {} 字节: {}", e.limit(), e.actual());
    case CK::SerializeFailed:
      return "显示器控制帧序列化失败";
    case CK::InvalidFrame:
      return "显示器控制消息不是有效控制帧";
    case CK::ResultCheck:
      return "显示器切换结果帧校验失败: " + (e.check() ? display_message(*e.check()) : std::string());
    case CK::Rejected:
      return "被控端拒绝显示器切换: " + e.text();
    case CK::SwitchPending:
      return "已有显示器切换请求正在等待被控端确认";
    case CK::ChannelUnavailable:
      return "显示器控制 DataChannel 不可用";
    case CK::SendFailed:
      return "显示器控制 DataChannel 发送失败: " + e.text();
    case CK::ResultTimeout:
      return "等待被控端显示器切换结果超时";
  }
  return "";
}

std::string diagnostic_form(const DisplayControlChannelError& e) {
  using support::diag_int;
  using support::diag_text;
  switch (e.kind()) {
    case CK::Empty:
      return "Empty";
    case CK::TooLarge:
      return support::diag_record("TooLarge", {{"limit", diag_int(e.limit())}, {"actual", diag_int(e.actual())}});
    case CK::SerializeFailed:
      return "SerializeFailed";
    case CK::InvalidFrame:
      return "InvalidFrame";
    case CK::ResultCheck:
      return support::diag_tuple("ResultCheck", e.check() ? diagnostic_form(*e.check()) : "");
    case CK::Rejected:
      return support::diag_tuple("Rejected", diag_text(e.text()));
    case CK::SwitchPending:
      return "SwitchPending";
    case CK::ChannelUnavailable:
      return "ChannelUnavailable";
    case CK::SendFailed:
      return support::diag_tuple("SendFailed", diag_text(e.text()));
    case CK::ResultTimeout:
      return "ResultTimeout";
  }
  return "";
}

// Returns the first rule broken, in the order below, so a frame with several faults reports one.
// Lengths are in bytes, not characters. The display id is not checked, so 0 passes.
std::expected<void, DisplayControlFrameError> validate_display_switch_result(const DisplaySwitchResultFrame& r) {
  if (r.session_id.empty()) return std::unexpected(FK::SessionIdEmpty);
  if (r.session_id.size() > kMaxDisplayFrameSessionIdBytes)
    return std::unexpected(DisplayControlFrameError(FK::SessionIdTooLong, kMaxDisplayFrameSessionIdBytes));
  if (r.grant_version == 0) return std::unexpected(FK::GrantVersionZero);
  if (r.seq == 0) return std::unexpected(FK::SeqZero);
  if (r.status == DisplaySwitchStatus::Rejected) {
    // The blank check comes before the length check, so an overlong message of nothing but spaces
    // is reported as missing.
    if (!r.message || blank(*r.message)) return std::unexpected(FK::RejectedWithoutMessage);
    if (r.message->size() > kMaxDisplaySwitchMessageBytes)
      return std::unexpected(DisplayControlFrameError(FK::MessageTooLong, kMaxDisplaySwitchMessageBytes));
  } else if (r.message) {
    // Presence alone counts: COMMITTED with an empty message string is refused too.
    return std::unexpected(FK::CommittedWithMessage);
  }
  return {};
}

// Builds a REJECTED frame whose message keeps the rules of validate_display_switch_result whatever
// text comes in. The session id, version and sequence are taken as given and can still fail that
// check.
DisplaySwitchResultFrame rejected_display_switch_result(std::string session_id, std::uint64_t grant_version,
                                                        std::uint64_t seq, std::uint32_t display_id,
                                                        std::string message) {
  // The cut can itself leave a blank text, for example when more spaces than the limit allows come
  // before the first word.
  message = cut_at_boundary(std::move(message), kMaxDisplaySwitchMessageBytes);
  // Checked after the cut as well, so that what is left is never blank.
  if (blank(message)) message = std::string(kDisplaySwitchFailedText);
  return DisplaySwitchResultFrame{std::move(session_id),         grant_version,     seq, display_id,
                                  DisplaySwitchStatus::Rejected, std::move(message)};
}

// Writes the fields without checking their values; the only refusals are those of finish().
std::expected<std::string, DisplayControlChannelError> write_switch_display_message(const DisplayControlFrame& f) {
  Json m = Json::object();
  m["type"] = "SWITCH_DISPLAY";
  m["sessionId"] = f.session_id;
  m["grantVersion"] = f.grant_version;
  m["seq"] = f.seq;
  m["displayId"] = f.display_id;
  return finish(m);
}

std::expected<std::string, DisplayControlChannelError> write_display_switch_result_message(
    const DisplaySwitchResultFrame& r) {
  Json m = Json::object();
  m["type"] = "DISPLAY_SWITCH_RESULT";
  m["sessionId"] = r.session_id;
  m["grantVersion"] = r.grant_version;
  m["seq"] = r.seq;
  m["displayId"] = r.display_id;
  m["status"] = wire_name(r.status);
  // An absent message leaves the member out instead of writing null. An empty string is still
  // written, as it counts as present.
  if (r.message) m["message"] = *r.message;
  return finish(m);
}

namespace {
// The fields a request and its result share.
std::expected<DisplayControlFrame, JsonError> read_request_fields(const JsonObject& o) {
  // Stops at the first bad field, in the order of the wire message. displayId is read as 32 bits
  // and the other two numbers as 64, so 4294967296 fits a seq but not a displayId.
  auto session = o.string("sessionId");
  if (!session) return std::unexpected(session.error());
  auto version = o.integer<std::uint64_t>("grantVersion");
  if (!version) return std::unexpected(version.error());
  auto seq = o.integer<std::uint64_t>("seq");
  if (!seq) return std::unexpected(seq.error());
  auto display = o.integer<std::uint32_t>("displayId");
  if (!display) return std::unexpected(display.error());
  return DisplayControlFrame{std::move(*session), *version, *seq, *display};
}
}  // namespace

// For a caller that has already parsed the JSON; parse_switch_display_message goes through it too,
// so both accept the same frames.
std::expected<DisplayControlFrame, JsonError> read_display_control_frame(const Json& value) {
  auto o = tagged(value, "SWITCH_DISPLAY");
  if (!o) return std::unexpected(o.error());
  return read_request_fields(*o);
}

std::expected<DisplayControlFrame, JsonError> parse_switch_display_message(std::string_view text) {
  auto doc = support::parse_json_strict(text, kReaderLimits);
  if (!doc) return std::unexpected(doc.error());
  return read_display_control_frame(*doc);
}

std::expected<DisplaySwitchResultFrame, JsonError> parse_display_switch_result_message(std::string_view text) {
  auto doc = support::parse_json_strict(text, kReaderLimits);
  if (!doc) return std::unexpected(doc.error());
  auto o = tagged(*doc, "DISPLAY_SWITCH_RESULT");
  if (!o) return std::unexpected(o.error());
  // The fields echo the request, which lets the controller match a result to the switch it sent.
  auto request = read_request_fields(*o);
  if (!request) return std::unexpected(request.error());
  auto status = o->string("status");
  if (!status) return std::unexpected(status.error());
  // Left without a value here: both known spellings assign it and any other returns, so it is not
  // read unset. The comparison is exact, so "committed" is refused.
  DisplaySwitchStatus parsed;
  if (*status == "COMMITTED")
    parsed = DisplaySwitchStatus::Committed;
  else if (*status == "REJECTED")
    parsed = DisplaySwitchStatus::Rejected;
  else
    return std::unexpected(JsonError{"unknown variant `" + *status + "` for `status`"});
  // A missing message is no error at this point, even for REJECTED; that rule belongs to
  // validate_display_switch_result.
  auto message = o->optional_string("message");
  if (!message) return std::unexpected(message.error());
  return DisplaySwitchResultFrame{std::move(request->session_id),
                                  request->grant_version,
                                  request->seq,
                                  request->display_id,
                                  parsed,
                                  std::move(*message)};
}

}  // namespace velmar::remote_control
