#pragma once
// The machine's clipboard as the session needs it: read its text once, or put a text on it.
// The Linux backend (platform/linux/x11_clipboard.cpp) serves the X CLIPBOARD selection from
// one helper thread per display, which owns the selection for as long as the process lives
// (an X selection dies with its owner), so a text written here stays readable by every other
// client after the write has returned. Operations are awaited, never blocking the caller's
// thread; the helper handles them one at a time.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/async.hpp"

namespace velmar::platform {

class SystemClipboardError {
 public:
  enum class Kind { Unsupported, ReadFailed, WriteFailed };

  static SystemClipboardError unsupported() { return {Kind::Unsupported, {}}; }
  static SystemClipboardError read_failed(std::string text) { return {Kind::ReadFailed, std::move(text)}; }
  static SystemClipboardError write_failed(std::string text) { return {Kind::WriteFailed, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text of ReadFailed and WriteFailed.
  const std::string& text() const { return text_; }
  friend bool operator==(const SystemClipboardError&, const SystemClipboardError&) = default;

 private:
  SystemClipboardError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "当前平台不支持系统剪贴板", "读取系统剪贴板失败: …", "写入系统剪贴板失败: …".
std::string display_message(const SystemClipboardError& e);
std::string diagnostic_form(const SystemClipboardError& e);

// The fixed texts inside ReadFailed and WriteFailed.
inline constexpr std::string_view kClipboardNoText = "系统剪贴板中没有文本";
inline constexpr std::string_view kClipboardTextTooLarge = "系统剪贴板文本大小超出限制";
inline constexpr std::string_view kClipboardInvalidUtf8 = "系统剪贴板包含无效 UTF-8 文本";
inline constexpr std::string_view kClipboardOwnerTimeout = "系统剪贴板响应超时";

// The most text a read returns, in UTF-16 code units: what the session's clipboard frames
// were sized for on the system the protocol was first built on.
inline constexpr std::size_t kMaxClipboardTextUtf16Units = 65536;

struct SystemClipboardOptions {
  // Replies larger than this go to the requestor in INCR pieces of this size; 0 takes the
  // server's request limit.
  std::size_t incr_threshold_bytes = 0;
  // How long another owner may take to answer a request (and each INCR piece).
  std::chrono::milliseconds owner_timeout{2000};
};

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // The clipboard's text, checked to be valid UTF-8 of at most 65,536 UTF-16 units.
  virtual support::Awaitable<std::expected<std::string, SystemClipboardError>> read_text() = 0;
  // Puts the text on the clipboard; on success this machine's helper owns it.
  virtual support::Awaitable<std::expected<void, SystemClipboardError>> write_text(std::string text) = 0;

  // The full paths of the files and folders another program copied, from text/uri-list (else
  // x-special/gnome-copied-files): local file:// URIs only, percent-decoded, in list order.
  // No owner, no file list (text, say) or more than 128 entries give none.
  virtual support::Awaitable<std::expected<std::vector<std::string>, SystemClipboardError>> read_file_paths();
  // Puts 1 to 128 paths of 1 to 32,768 bytes on the clipboard as a file list, served as
  // text/uri-list and x-special/gnome-copied-files until another owner takes it.
  virtual support::Awaitable<std::expected<void, SystemClipboardError>> write_file_list(std::vector<std::string> paths);
};

// The clipboard of one X display ("" = the one DISPLAY names), served by the process's helper
// for that display, which starts on first use and serves until the process ends (a helper whose
// display went away is replaced on the next use).
std::shared_ptr<SystemClipboard> system_clipboard(const std::string& display_name = {});

// A clipboard client with a helper of its own, ended when the last handle goes: for tests that
// need two clients on one display or a lower INCR threshold.
std::expected<std::shared_ptr<SystemClipboard>, SystemClipboardError> open_system_clipboard(
    const std::string& display_name, SystemClipboardOptions options);

}  // namespace velmar::platform
