/*
 * Turns the bytes of a control message into a typed message for the host or the controller, and
 * turns the errors of that path into text. Decoding takes two passes over the same bytes: a light
 * scan finds the type tag, then the parser chosen by that tag reads the whole message again. Each
 * direction has its own list of accepted tags, and a tag outside it is refused before any body
 * parser runs. No state is kept between messages, and no decoder looks at grants, so a decoded
 * message says nothing about whether the session may act on it.
 */
#include "remote_control/control/control_message.hpp"

#include <fmt/format.h>

#include "support/diagnostic.hpp"

namespace velmar::remote_control {
namespace {

using support::JsonError;
using K = ControlChannelError::Kind;

// Reads only the envelope's "type" and skips every other value without keeping it. It keeps
// the nesting as a count, not a stack (the parser itself keeps no stack of calls either), so a
// message nests as deep as its 8,192 bytes allow without costing more than a counter; the
// message's own reader holds it to the depth it accepts.
class EnvelopeSax {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  // Only the string in the type position is kept. Clearing both flags makes the later values of
  // the same object or array count as skipped ones: in ["INPUT", "x"] the type is INPUT and "x" is
  // passed over.
  bool string(string_t& v) {
    if (expecting_type()) {
      type_ = std::move(v);
      next_is_type_ = false;
      array_first_ = false;
      return true;
    }
    return scalar();
  }
  // The parser's handler interface requires this callback, though JSON text has no binary values
  // to report.
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(false); }
  bool key(string_t& k) {
    // Only a key of the outermost object counts, so {"a":{"type":"x"},"type":"INPUT"} yields
    // INPUT. A second top-level "type" is refused at its key, before its value is seen.
    if (depth_ == 1 && !top_is_array_ && k == "type") {
      if (type_seen_) return fail("duplicate field `type`");
      type_seen_ = true;
      next_is_type_ = true;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) { return fail(ex.what()); }

  // An error outranks a type that was already read, so {"type":"INPUT"} followed by stray text
  // gives the error. An empty object or array parses cleanly but ends here as a missing type. The
  // call moves the type out, so it can be made once.
  std::expected<std::string, JsonError> result() && {
    if (!error_.empty()) return std::unexpected(JsonError{error_});
    if (!type_) return std::unexpected(JsonError{"missing field `type`"});
    return std::move(*type_);
  }

 private:
  // The type can stand in two places: after the "type" key of an outermost object, or as the first
  // element of an outermost array.
  bool expecting_type() const { return depth_ == 1 && (next_is_type_ || array_first_); }
  bool scalar() {
    // At depth 0 the scalar is the entire document, such as 42 or "INPUT", and has no place for a
    // tag.
    if (depth_ == 0) return fail("expected an object or an array");
    if (expecting_type()) return fail("invalid type for `type`, expected a string");
    return true;
  }
  // The first container fixes which of the two envelope forms applies. A later one is merely
  // counted, unless it stands where the type string belongs.
  bool open(bool array) {
    if (depth_ == 0) {
      top_is_array_ = array;
      array_first_ = array;
    } else if (expecting_type()) {
      return fail("invalid type for `type`, expected a string");
    }
    ++depth_;
    return true;
  }
  // The parser reports an end only for a container it has opened, so the count cannot drop below
  // zero.
  bool close() {
    --depth_;
    return true;
  }
  // Returning false from a callback stops the parser. The first message is kept, as it names the
  // actual cause.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::size_t depth_ = 0;
  bool top_is_array_ = false;
  // True only between the "type" key and its value.
  bool next_is_type_ = false;
  // True from the opening of an outermost array until its first element has been read.
  bool array_first_ = false;
  bool type_seen_ = false;
  std::optional<std::string> type_;
  std::string error_;
};

std::string inner_text(const ControlChannelError::Inner& inner) {
  return std::visit(
      [](const auto& e) -> std::string {
        // An error without an inner part holds monostate, which has no text of its own; the
        // compile-time branch keeps display_message from being called on it.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>)
          return {};
        else
          return std::string(display_message(e));
      },
      inner);
}

// There is no default label, so a compiler that checks enum switches can point out a kind added
// without a name.
std::string_view variant_name(K kind) {
  switch (kind) {
    case K::Empty:
      return "Empty";
    case K::TooLarge:
      return "TooLarge";
    case K::MissingType:
      return "MissingType";
    case K::UnsupportedType:
      return "UnsupportedType";
    case K::Input:
      return "Input";
    case K::DisplayControl:
      return "DisplayControl";
    case K::DisplayInfo:
      return "DisplayInfo";
    case K::FileTransfer:
      return "FileTransfer";
    case K::InvalidDecision:
      return "InvalidDecision";
    case K::ChannelUnavailable:
      return "ChannelUnavailable";
  }
  return "";
}

// A new file request type has to be added here as well, or the host refuses it as unsupported
// before the file decoder sees it.
bool is_file_request_type(std::string_view type) {
  return type == "FILE_LIST_REQUEST" || type == "FILE_DOWNLOAD_REQUEST" || type == "FILE_UPLOAD_REQUEST";
}

}  // namespace

std::expected<std::string, JsonError> read_control_message_type(std::string_view bytes) {
  EnvelopeSax sax;
  try {
    // The last two arguments make text after the value an error and refuse comments. The returned
    // flag can be ignored because each refusal is also recorded in the handler, where result()
    // finds it.
    nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
  return std::move(sax).result();
}

std::string display_message(const ControlChannelError& e) {
  switch (e.kind()) {
    case K::Empty:
      return "控制通道消息不能为空";
    case K::TooLarge:
      return fmt::format("控制通道消息超过 {} 字节: {}", e.maximum(), e.actual());
    case K::MissingType:
      return "控制通道消息缺少有效的 type 标签";
    case K::UnsupportedType:
      return "控制通道消息类型不受支持: " + e.type();
    case K::Input:
      return "输入控制消息无效: " + inner_text(e.inner());
    case K::DisplayControl:
      return "显示器控制消息无效: " + inner_text(e.inner());
    case K::DisplayInfo:
      return "显示器信息消息无效: " + inner_text(e.inner());
    case K::FileTransfer:
      return "文件传输消息无效: " + inner_text(e.inner());
    case K::InvalidDecision:
      return "授权决策消息无效";
    case K::ChannelUnavailable:
      return "控制 DataChannel 不可用";
  }
  return "";
}

// For the wrapping kinds std::get throws if the inner error is not of the type the kind promises,
// so kind and inner error must be set together. display_message visits the inner value instead and
// has no such demand.
std::string diagnostic_form(const ControlChannelError& e) {
  switch (e.kind()) {
    case K::TooLarge:
      return support::diag_record("TooLarge",
                                  {{"max", support::diag_int(e.maximum())}, {"actual", support::diag_int(e.actual())}});
    case K::UnsupportedType:
      return support::diag_tuple("UnsupportedType", support::diag_text(e.type()));
    case K::Input:
      return support::diag_tuple("Input", diagnostic_form(std::get<InputChannelError>(e.inner())));
    case K::DisplayControl:
      return support::diag_tuple("DisplayControl", diagnostic_form(std::get<DisplayControlChannelError>(e.inner())));
    case K::DisplayInfo:
      return support::diag_tuple("DisplayInfo", diagnostic_form(std::get<DisplayInfoChannelError>(e.inner())));
    case K::FileTransfer:
      // A file error is shown by its stable code, not by a nested diagnostic form as the other
      // wrapped errors are.
      return support::diag_tuple("FileTransfer", std::string(stable_code(std::get<FileMessageError>(e.inner()))));
    default:
      return std::string(variant_name(e.kind()));
  }
}

// The steps both decoders start with: the size, then the envelope's type. Whatever keeps the
// envelope from being read (not JSON, text after the value, no string type, two of them) is the
// one refusal of a missing type, even when a type was read before the fault.
static std::expected<std::string, ControlChannelError> control_message_type(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(K::Empty);
  // The limit itself is still accepted. Checking before the scan bounds the work that one message
  // can cause.
  if (bytes.size() > kMaxControlMessageBytes)
    return std::unexpected(ControlChannelError::too_large(kMaxControlMessageBytes, bytes.size()));
  auto type = read_control_message_type(bytes);
  if (!type) return std::unexpected(K::MissingType);
  return std::move(*type);
}

std::expected<HostInboundMessage, ControlChannelError> decode_host_inbound_message(std::string_view bytes) {
  auto type = control_message_type(bytes);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "INPUT") {
    auto frame = parse_input_message(bytes);
    // The parser's own reason is dropped here; the caller learns only that the INPUT frame was
    // invalid. File requests below keep their specific error.
    if (!frame) return std::unexpected(ControlChannelError::input(InputChannelError::Kind::InvalidFrame));
    return HostInboundMessage(std::move(*frame));
  }
  if (*type == "SWITCH_DISPLAY") {
    auto frame = parse_switch_display_message(bytes);
    if (!frame)
      return std::unexpected(ControlChannelError::display_control(DisplayControlChannelError::Kind::InvalidFrame));
    return HostInboundMessage(std::move(*frame));
  }
  if (is_file_request_type(*type)) {
    auto request = decode_file_request(bytes);
    if (!request) return std::unexpected(ControlChannelError::file_transfer(request.error()));
    return HostInboundMessage(std::move(*request));
  }
  // Tags are compared exactly, case included. One meant for the other direction, such as DECISION,
  // also ends here, and the error carries the tag.
  return std::unexpected(ControlChannelError::unsupported_type(std::move(*type)));
}

std::expected<ControllerInboundMessage, ControlChannelError> decode_controller_inbound_message(std::string_view bytes) {
  auto type = control_message_type(bytes);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "DECISION") {
    // The tag was matched first, so the handshake parser is given only messages labelled DECISION.
    auto message = parse_session_handshake_message(bytes);
    if (!message) return std::unexpected(K::InvalidDecision);
    return ControllerInboundMessage(std::move(*message));
  }
  if (*type == "DISPLAY_SWITCH_RESULT") {
    using CK = DisplayControlChannelError::Kind;
    auto frame = parse_display_switch_result_message(bytes);
    if (!frame) return std::unexpected(ControlChannelError::display_control(CK::InvalidFrame));
    // A frame that parses can still break the rules for its content. That failure is reported as a
    // result check, distinct from InvalidFrame, and keeps the validator's reason.
    if (auto ok = validate_display_switch_result(*frame); !ok)
      return std::unexpected(
          ControlChannelError::display_control(DisplayControlChannelError::result_check(ok.error())));
    return ControllerInboundMessage(std::move(*frame));
  }
  if (*type == "DISPLAY_INFO") {
    auto frame = parse_display_info_message(bytes);
    if (!frame) return std::unexpected(ControlChannelError::display_info(DisplayInfoChannelError::Kind::InvalidFrame));
    // The same two stages as for a switch result: shape first, then content, each with its own
    // error.
    if (auto ok = validate_display_info_frame(*frame); !ok)
      return std::unexpected(ControlChannelError::display_info(DisplayInfoChannelError::frame_check(ok.error())));
    return ControllerInboundMessage(std::move(*frame));
  }
  if (*type == "FILE_RESPONSE") {
    auto response = decode_file_response(bytes);
    if (!response) return std::unexpected(ControlChannelError::file_transfer(response.error()));
    return ControllerInboundMessage(std::move(*response));
  }
  return std::unexpected(ControlChannelError::unsupported_type(std::move(*type)));
}

std::string display_message(const InputDispatchError& e) {
  return std::visit(
      [](const auto& inner) -> std::string {
        using E = std::decay_t<decltype(inner)>;
        // The prefix names the stage that failed. The last branch takes whatever alternative is
        // not listed, so a new one would be worded as an injection failure until it gets its own
        // branch.
        if constexpr (std::is_same_v<E, AuthorizationGrantError>)
          return "输入策略拒绝: " + display_message(inner);
        else if constexpr (std::is_same_v<E, RemoteInputFrameError>)
          return "输入帧校验失败: " + display_message(inner);
        else if constexpr (std::is_same_v<E, InputChannelError>)
          return "输入通道错误: " + display_message(inner);
        else
          return "原生输入注入失败: " + display_message(inner);
      },
      e.inner());
}

}  // namespace velmar::remote_control
