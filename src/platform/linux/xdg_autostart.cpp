/*
 * Switches start at login on and off for the current user through one desktop entry in the XDG
 * autostart folder. The entry file is the only stored state: enabling writes it, disabling deletes
 * it, and the query parses it again on each call. All three first work out the path from the
 * environment, so they agree on the file as long as the environment stays the same. Failures come
 * back as display text in the expected's error.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "platform/autostart.hpp"
#include "platform/file_system.hpp"
#include "platform/folders.hpp"

namespace velmar::platform {
namespace {

std::string errno_text(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

// One argument of Exec=, quoted: `"`, `` ` ``, `$` and `\` escaped inside the quotes, then the
// string escape that doubles every backslash, and `%` doubled for the field codes.
std::expected<std::string, std::string> exec_argument(std::string_view arg) {
  // Two passes, because the entry's reader undoes two layers: string escapes first, then the
  // quoting of Exec=. For example /opt/5%$x becomes "/opt/5%\$x" here and "/opt/5%%\\$x" after the
  // second loop; one backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : arg) {
    // The entry is read line by line, so a line break in the path would end Exec= early and start
    // a new key.
    if (c == '\n' || c == '\r' || c == '\0') return std::unexpected(std::string("程序路径包含换行或空字符"));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The string value of TryExec=: backslash and tab escaped (exec_argument refuses line breaks).
std::string string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(const support::Environment& env, std::filesystem::path executable, std::string argument)
      : env_(&env), executable_(std::move(executable)), argument_(std::move(argument)) {}

  std::expected<bool, std::string> is_enabled() const override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::ifstream in(*path);
    if (!in) {
      std::error_code ec;
      // A missing file is the normal disabled state; a file that exists but cannot be opened, or a
      // failed check, is an error.
      if (!std::filesystem::exists(*path, ec) && !ec) return false;
      return std::unexpected("无法读取开机启动项: " + path->string());
    }
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("[")) {
        // Keys of other groups, such as desktop actions, must not decide the state.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    // Neither switch-off line was found, so the entry's presence alone counts as enabled.
    return true;
  }

  std::expected<void, std::string> enable() override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // Checked before any disk access, so a refused path leaves an existing entry untouched.
    auto exec = exec_argument(executable_.string());
    if (!exec) return std::unexpected(exec.error());
    std::ostringstream text;
    // TryExec: once velmar is removed, the session skips the entry instead of failing to start it.
    text << "[Desktop Entry]\nType=Application\nName=Corvane\nTryExec=" << string_value(executable_.string())
         << "\nExec=" << *exec << ' ' << argument_ << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (auto dirs = create_private_dirs(path->parent_path()); !dirs)
      return std::unexpected(display_message(dirs.error()));
    const std::string body = text.str();
    auto written =
        replace_file(path->string(), std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), 0644);
    if (!written) return std::unexpected("写入开机启动项失败: " + display_message(written.error()));
    return {};
  }

  std::expected<void, std::string> disable() override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // ENOENT counts as success: disabling twice is harmless.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return std::unexpected("删除开机启动项失败: " + errno_text(errno));
    return {};
  }

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const {
    // An empty or relative value is ignored and HOME decides instead.
    if (auto config = env_->get("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
      return std::filesystem::path(*config) / "autostart" / kAutostartEntryName;
    }
    auto home = env_->get("HOME");
    if (!home || home->empty()) return std::unexpected(std::string("无法确定用户配置目录"));
    return std::filesystem::path(*home) / ".config" / "autostart" / kAutostartEntryName;
  }

  // Borrowed: the environment must outlive this object.
  const support::Environment* env_;
  std::filesystem::path executable_;
  // Written after the quoted path as it stands, so it must already be valid Exec= text.
  std::string argument_;
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(const support::Environment& env, std::filesystem::path executable,
                                              std::string argument) {
  return std::make_unique<XdgAutostart>(env, std::move(executable), std::move(argument));
}

std::expected<std::filesystem::path, std::string> own_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

}  // namespace velmar::platform
