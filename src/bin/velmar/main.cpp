// velmar's entry: everything happens in run_app, with the command dispatcher and its state.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "app/run_app.hpp"
#include "app/session_hooks.hpp"
#include "commands/system.hpp"

#ifndef VELMAR_DEVELOPER_BUILD
#define VELMAR_DEVELOPER_BUILD 0
#endif

namespace {

// The options velmar reads; anything else on the command line is left to GTK or ignored.
constexpr std::string_view kUsage =
    "用法: velmar [选项]\n"
    "Corvane 远程桌面: 查看并控制另一台电脑的桌面。\n"
    "\n"
    "选项:\n"
    "  --from-autostart  作为开机自动启动项启动: 不显示主窗口, 只在托盘中运行\n"
#if VELMAR_DEVELOPER_BUILD
    "  --automation      允许 WebDriver 驱动主窗口 (仅开发版)\n"
#endif
    "  -h, --help        显示本帮助并退出\n"
    "  --version         显示版本并退出\n"
    "\n"
    "两台电脑须能访问同一个 rendezvous 服务: 在设置页“远程服务”中填写 Controller 与 Host\n"
    "rendezvous 地址, 或设置环境变量 REMOTE_RENDEZVOUS_ENDPOINT 和 REMOTE_HOST_RENDEZVOUS_ENDPOINT。\n"
    "详见 velmar(1)。\n";

}  // namespace

int main(int argc, char** argv) {
  velmar::app::RunOptions options;
  options.arguments.assign(argv + 1, argv + argc);
  // Asked for its usage or version, velmar starts nothing: no window, no instance guard, no
  // folder. The usage wins over the version, as it does over every other option.
  const auto asked = [&](auto... names) {
    return std::ranges::any_of(options.arguments, [&](std::string_view a) { return ((a == names) || ...); });
  };
  if (asked("--help", "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (asked("--version")) {
    std::printf("velmar %.*s\n", static_cast<int>(velmar::commands::kAppVersion.size()),
                velmar::commands::kAppVersion.data());
    return 0;
  }
  velmar::app::install_dispatcher(options);
  velmar::app::install_session_hooks(options.hooks);
  return velmar::app::run_app(argc, argv, std::move(options));
}
