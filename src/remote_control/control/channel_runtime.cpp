/*
 * Turns the channel runtime's errors and events into text and creates the host's two queues. An
 * error has two forms: a Chinese message for display, and a diagnostic form built from the
 * variant's name and whatever the error carries. Events have only the diagnostic form, chosen by
 * the type held in the variant. The text functions only read their argument and keep no state.
 */
#include "remote_control/control/channel_runtime.hpp"

#include <fmt/format.h>

#include "support/diagnostic.hpp"

namespace velmar::remote_control {
namespace {

using K = ChannelRuntimeError::Kind;

// The names go straight into the diagnostic form, so renaming one changes that output. There is no
// default case; a new kind needs its own line here and in display_message, or both give an empty
// string for it.
std::string_view variant_name(K kind) {
  switch (kind) {
    case K::NotControllerForInput:
      return "NotControllerForInput";
    case K::NotHostForDecision:
      return "NotHostForDecision";
    case K::NotControllerForDisplaySwitch:
      return "NotControllerForDisplaySwitch";
    case K::NotHostForDisplaySwitchResult:
      return "NotHostForDisplaySwitchResult";
    case K::NotHostForDisplayInfo:
      return "NotHostForDisplayInfo";
    case K::SigningKeyUnavailable:
      return "SigningKeyUnavailable";
    case K::ControlTaskUnavailable:
      return "ControlTaskUnavailable";
    case K::ClipboardTaskUnavailable:
      return "ClipboardTaskUnavailable";
    case K::InputChannel:
      return "InputChannel";
    case K::DisplayControl:
      return "DisplayControl";
    case K::DisplayInfo:
      return "DisplayInfo";
    case K::DisplayInfoUnavailable:
      return "DisplayInfoUnavailable";
    case K::DisplayInfoTimeout:
      return "DisplayInfoTimeout";
    case K::ClipboardDispatch:
      return "ClipboardDispatch";
    case K::AuthorizationPolicy:
      return "AuthorizationPolicy";
    case K::AuthorizationDecision:
      return "AuthorizationDecision";
    case K::TaskNoResult:
      return "TaskNoResult";
    case K::InvalidTtl:
      return "InvalidTtl";
    case K::DisplayInfoRevisionExhausted:
      return "DisplayInfoRevisionExhausted";
    case K::GrantVersionExhausted:
      return "GrantVersionExhausted";
  }
  // Reached only for a value that no case lists. Without it, running off the end of the function
  // would be undefined behaviour.
  return "";
}

// An error without an inner one gives an empty string, so the messages built on it then end after
// the colon and space.
std::string inner_text(const ChannelRuntimeError& e) { return e.inner() ? e.inner()->message : std::string(); }

}  // namespace

// Kinds that wrap another error put a prefix naming the area before the inner error's message; the
// others have a fixed text, except InvalidTtl, which fills in its limit. A ClipboardDispatch
// error, for example, shows the clipboard prefix followed by the message the clipboard task's
// refusal was wrapped with.
std::string display_message(const ChannelRuntimeError& e) {
  switch (e.kind()) {
    case K::NotControllerForInput:
      return "当前会话不是 Controller，不能发送输入";
    case K::NotHostForDecision:
      return "当前会话不是 Host，不能发送授权决策";
    case K::NotControllerForDisplaySwitch:
      return "当前会话不是 Controller，不能发送显示器切换请求";
    case K::NotHostForDisplaySwitchResult:
      return "当前会话不是 Host，不能提交显示器切换结果";
    case K::NotHostForDisplayInfo:
      return "当前会话不是 Host，不能发布显示器信息";
    case K::SigningKeyUnavailable:
      return "Host 会话授权签名密钥不可用";
    case K::ControlTaskUnavailable:
      return "控制通道后台任务不可用";
    case K::ClipboardTaskUnavailable:
      return "剪贴板通道后台任务不可用";
    case K::InputChannel:
      return "输入通道错误: " + inner_text(e);
    case K::DisplayControl:
      return "显示器控制通道错误: " + inner_text(e);
    case K::DisplayInfo:
      return "显示器信息通道错误: " + inner_text(e);
    case K::DisplayInfoUnavailable:
      return "被控端显示器信息通道不可用";
    case K::DisplayInfoTimeout:
      return "等待被控端显示器信息超时";
    case K::ClipboardDispatch:
      return "剪贴板调度错误: " + inner_text(e);
    case K::AuthorizationPolicy:
      return "授权策略错误: " + inner_text(e);
    case K::AuthorizationDecision:
      return "授权决策生成错误: " + inner_text(e);
    case K::TaskNoResult:
      return "后台任务未返回结果";
    case K::InvalidTtl:
      // The lower bound is fixed in the text and only the upper one comes from the error: a
      // maximum of 300 gives the range 1-300.
      return fmt::format("授权有效期必须为 1-{} 秒", e.maximum());
    case K::DisplayInfoRevisionExhausted:
      return "显示器信息修订号已耗尽";
    case K::GrantVersionExhausted:
      return "授权版本已耗尽";
  }
  return "";
}

// Chosen by what the error carries, in this order: an inner error's diagnostic text wrapped in the
// variant's name, then the limit for InvalidTtl, then the bare name. The inner test comes first
// and does not look at the kind, so a newly added wrapping kind needs nothing here beyond its name
// in variant_name.
std::string diagnostic_form(const ChannelRuntimeError& e) {
  if (e.inner()) return support::diag_tuple(variant_name(e.kind()), e.inner()->diagnostic);
  if (e.kind() == K::InvalidTtl) return support::diag_record("InvalidTtl", {{"max", support::diag_int(e.maximum())}});
  return std::string(variant_name(e.kind()));
}

std::string diagnostic_form(const SessionChannelEvent& event) {
  using support::diag_int;
  using support::diag_record;
  using support::diag_text;
  using support::diag_tuple;
  namespace ce = channel_event;
  // The lambda states its return type because std::visit needs the same one for every alternative;
  // without it, the branches that return a bare literal would yield a const char pointer and the
  // others a std::string.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Each event type selects its branch at compile time, so a branch may use members the
        // other types lack. Some events are shortened: DisplayInfoReceived gives the number of
        // displays, not the list, and the clipboard events give their direction as a number, 0 for
        // host to controller and 1 for the reverse. The final else stands for
        // ClipboardChannelFailed: a new event type with a text member would be printed under that
        // name, and one without would not compile, so add its branch above it.
        if constexpr (std::is_same_v<E, ce::InputInjected>)
          return diag_tuple("InputInjected", diag_int(e.seq));
        else if constexpr (std::is_same_v<E, ce::DisplaySwitchSent>)
          return diag_record("DisplaySwitchSent", {{"seq", diag_int(e.seq)}, {"display_id", diag_int(e.display_id)}});
        else if constexpr (std::is_same_v<E, ce::DisplaySwitchRequested>)
          return diag_record("DisplaySwitchRequested",
                             {{"seq", diag_int(e.seq)}, {"display_id", diag_int(e.display_id)}});
        else if constexpr (std::is_same_v<E, ce::DisplaySwitchCommitted>)
          return diag_record("DisplaySwitchCommitted",
                             {{"seq", diag_int(e.seq)}, {"display_id", diag_int(e.display_id)}});
        else if constexpr (std::is_same_v<E, ce::DisplaySwitchRejected>)
          return diag_record(
              "DisplaySwitchRejected",
              {{"message", diag_text(e.message)}, {"seq", diag_int(e.seq)}, {"display_id", diag_int(e.display_id)}});
        else if constexpr (std::is_same_v<E, ce::DisplayInfoReceived>)
          return diag_record("DisplayInfoReceived", {{"displays", diag_int(e.displays.size())},
                                                     {"current_display_id", diag_int(e.current_display_id)}});
        else if constexpr (std::is_same_v<E, ce::ClipboardSent>)
          return diag_record("ClipboardSent", {{"seq", diag_int(e.seq)}, {"direction", diag_int(e.direction)}});
        else if constexpr (std::is_same_v<E, ce::ClipboardApplied>)
          return diag_record("ClipboardApplied", {{"seq", diag_int(e.seq)}, {"direction", diag_int(e.direction)}});
        else if constexpr (std::is_same_v<E, ce::ControlChannelClosed>)
          return "ControlChannelClosed";
        else if constexpr (std::is_same_v<E, ce::ClipboardChannelEnded>)
          return "ClipboardChannelEnded";
        else if constexpr (std::is_same_v<E, ce::Refused>)
          return diag_tuple("Refused", diag_text(e.text));
        else if constexpr (std::is_same_v<E, ce::ClipboardError>)
          return diag_tuple("ClipboardError", diag_text(e.text));
        else if constexpr (std::is_same_v<E, ce::ControlChannelFailed>)
          return diag_tuple("ControlChannelFailed", diag_text(e.text));
        else if constexpr (std::is_same_v<E, ce::GrantInstalled>)
          return diag_record("GrantInstalled",
                             {{"version", diag_int(e.version)}, {"state", diag_int(to_byte(e.state))}});
        else if constexpr (std::is_same_v<E, ce::AuthorizationRevoked>)
          return diag_record("AuthorizationRevoked",
                             {{"reason_code", support::diag_optional(
                                                  e.reason_code, [](const std::string& r) { return diag_text(r); })},
                              {"version", diag_int(e.version)}});
        else if constexpr (std::is_same_v<E, ce::ControlExpired>)
          return diag_record("ControlExpired", {{"version", diag_int(e.version)}});
        else
          return diag_tuple("ClipboardChannelFailed", diag_text(e.text));
      },
      event);
}

// Creates the command queue and the display switch result queue, then regroups the four ends by
// role: one struct for the side that sends, one for the side that receives. Each queue has its own
// capacity, so a backlog of commands takes no room from results.
std::pair<HostQueueSenders, HostQueueReceivers> make_host_channel_queues(support::Executor ex) {
  // The executor is passed as a copy, not moved, because the second queue below needs it too.
  auto [commands_in, commands_out] = support::make_bounded_channel<HostChannelCommand>(ex, kHostCommandQueueCapacity);
  auto [results_in, results_out] =
      support::make_bounded_channel<DisplaySwitchOutcome>(ex, kDisplaySwitchResultQueueCapacity);
  // The ends are moved out, so the returned structs hold them and no extra sender stays behind
  // here to keep a queue open.
  return {HostQueueSenders{std::move(commands_in), std::move(results_in)},
          HostQueueReceivers{std::move(commands_out), std::move(results_out)}};
}

}  // namespace velmar::remote_control
