/*
 * Runs the pellock program: it checks the command line, builds the run time and drives one role on
 * it to a process exit status. With no recognised role it starts the multi-process run, whose
 * child processes come back through the same entry with --role. Failures travel up as CheckerError
 * values, and an exception escaping the task is turned into one, so the entry has a single place
 * that prints the "Error: " line. Lines on standard output are machine-read and flushed one by
 * one, while log lines and errors go to standard error.
 */
#include "bin/pellock/checker.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include "bin/pellock/orchestrator.hpp"
#include "bin/pellock/roles.hpp"
#include "bin/pellock/server_role.hpp"
#include "platform/desktop_pattern.hpp"
#include "platform/folders.hpp"
#include "platform/screen_capturer.hpp"
#include "support/log.hpp"

#ifndef PELLOCK_BASE_DIR
#error "PELLOCK_BASE_DIR must be defined by the build"
#endif

namespace velmar::pellock {

std::string_view to_string(CheckerAuthMode mode) {
  switch (mode) {
    case CheckerAuthMode::OneTime:
      return "one-time";
    case CheckerAuthMode::Permanent:
      return "permanent";
    case CheckerAuthMode::Manual:
      return "manual";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so the compiler
  // can warn when a new mode is left out.
  return "one-time";
}

// The text form is the message alone, while the diagnostic form, which the entry prints, also
// carries the error number and kind.
CheckerError CheckerError::io(const support::IoError& e) {
  std::string diag = support::diag_record("Os", {{"code", std::to_string(e.code.value())},
                                                 {"kind", std::string(e.variant_name())},
                                                 {"message", support::diag_text(display_message(e))}});
  return CheckerError(display_message(e), std::move(diag));
}

CheckerError CheckerError::int_parse(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return CheckerError("cannot parse integer from empty string", "ParseIntError { kind: Empty }");
    case IntErrorKind::InvalidDigit:
      return CheckerError("invalid digit found in string", "ParseIntError { kind: InvalidDigit }");
    case IntErrorKind::PosOverflow:
      return CheckerError("number too large to fit in target type", "ParseIntError { kind: PosOverflow }");
    case IntErrorKind::NegOverflow:
      return CheckerError("number too small to fit in target type", "ParseIntError { kind: NegOverflow }");
  }
  return CheckerError("invalid digit found in string", "ParseIntError { kind: InvalidDigit }");
}

// Overflow is reported only after the whole text has been scanned, so a bad digit wins:
// "4294967296" gives PosOverflow, but "4294967296x" gives InvalidDigit. A minus sign is just a bad
// digit here, so "-1" is InvalidDigit too.
CheckerResult<std::uint32_t> parse_u32(std::string_view text) {
  using Kind = CheckerError::IntErrorKind;
  if (text.empty()) return std::unexpected(CheckerError::int_parse(Kind::Empty));
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" is InvalidDigit, not Empty; "++1" fails in the loop because one sign at most is
  // removed.
  if (text.empty()) return std::unexpected(CheckerError::int_parse(Kind::InvalidDigit));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(CheckerError::int_parse(Kind::InvalidDigit));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The cap is one above the limit, so the next digit brings the value to at most 42949672969,
    // far inside 64 bits, before it is capped again.
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull + 1;  // keeps scanning for a bad digit without wrapping
    }
  }
  if (overflow) return std::unexpected(CheckerError::int_parse(Kind::PosOverflow));
  return static_cast<std::uint32_t>(value);
}

CheckerArgs CheckerArgs::from_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return CheckerArgs(std::move(args));
}

// The first match decides, even when it is the last argument and has no value. The value is not
// inspected: "--role --mode" yields "--mode" as the role.
std::optional<std::string> CheckerArgs::option_value(std::string_view name) const {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (args_[i] == name) {
      if (i + 1 < args_.size()) return args_[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> checker_option_value(const CheckerArgs& args, std::string_view name) {
  return args.option_value(name);
}

namespace {
// Each of these takes a value, which is why check_arguments also skips the argument after one. An
// option missing here would be reported as unknown even if run_checker reads it.
constexpr std::string_view kOptions[] = {"--role", "--endpoint", "--device-code", "--mode"};
bool is_option(std::string_view a) { return std::ranges::find(kOptions, a) != std::end(kOptions); }
bool is_joined_option(std::string_view a) {
  const auto eq = a.find('=');
  return eq != std::string_view::npos && is_option(a.substr(0, eq));
}
}  // namespace

const std::string_view kCheckerUsage =
    "用法: pellock [--endpoint URL]\n"
    "  在本机检查整条远程链路: 启动本地 rendezvous 服务与信令中转、一个受控端和一个控制端,\n"
    "  依次以 one-time、permanent、manual 三种认证方式各建立一次会话, 并确认画面到达。\n"
    "  受控端采集 DISPLAY 所指的 X 显示; 没有图形会话时可先启动一个 (例如 Xvfb :99 &,\n"
    "  再以 DISPLAY=:99 pellock 运行), make run 会自行启动一个。\n"
    "\n"
    "  --endpoint URL   受控端与控制端使用这个 rendezvous 地址, 而不是本地启动的服务\n"
    "  --help, -h       显示本说明\n"
    "\n"
    "  检查自己启动的子进程使用: --role server | --role host --endpoint URL --mode MODE |\n"
    "  --role controller --endpoint URL --device-code CODE --mode MODE (MODE: one-time, permanent, manual)\n";

// Works in two passes: the first marks options and their values, the second judges what is left.
// In "--endpoint --help" the second word is marked as a value, so no usage is shown; in "extra
// --help" the help request overrides the unknown "extra".
ArgumentCheck check_arguments(const CheckerArgs& args) {
  const auto& all = args.all();
  std::vector<bool> taken(all.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!is_option(all[i])) continue;
    taken[i] = true;
    if (i + 1 < all.size()) taken[i + 1] = true;  // whatever follows is its value
  }
  ArgumentCheck check;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (taken[i] || is_joined_option(all[i])) continue;
    if (all[i] == "--help" || all[i] == "-h") return {true, std::nullopt};  // asked for, it wins
    // Keeps the first unknown argument and scans on, since a later --help may still win.
    if (!check.unknown) check.unknown = all[i];
  }
  return check;
}

CheckerResult<> require_x_display(const char* display_variable) {
  // An unset variable and an empty one are treated alike, and neither reaches the probe.
  const bool named = display_variable != nullptr && *display_variable != '\0';
  // Without a name Xlib would still try a display of its own choosing.
  std::string failure = "DISPLAY 未设置";
  if (named) {
    auto desktop = platform::virtual_desktop_rect();
    if (desktop) return {};
    failure = "DISPLAY=" + std::string(display_variable) + " 不可用: " + desktop.error();
  }
  return std::unexpected(CheckerError::message(
      "没有可用的 X 显示 (" + failure +
      ")。pellock 的受控端需要采集一个 X 显示: 请在图形会话中运行, 或先启动一个 X 服务器 (例如 Xvfb :99 "
      "-screen 0 1920x1080x24 &) 再以 DISPLAY=:99 运行; make run 会自行启动一个"));
}

CheckerResult<CheckerAuthMode> parse_auth_mode(std::string_view text) {
  // Matching against to_string keeps the accepted spellings equal to the printed ones. The
  // comparison is exact, so "One-Time" is refused.
  for (auto mode : kAllAuthModes) {
    if (to_string(mode) == text) return mode;
  }
  return std::unexpected(CheckerError::message("未知认证模式: " + std::string(text)));
}

CheckerResult<> print_line(std::string_view line) {
  // The flush matters when standard output is a pipe: it is then fully buffered, and a reader
  // waiting for the line would not see it until the buffer filled or the process ended.
  std::string out(line);
  out.push_back('\n');
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return std::unexpected(CheckerError::io(support::IoError::from_errno("写入标准输出")));
  return {};
}

CheckerResult<> print_stage(std::string_view name) { return print_line("stage=" + std::string(name)); }

const std::filesystem::path& checker_base_path() {
  static const std::filesystem::path path(PELLOCK_BASE_DIR);
  return path;
}

CheckerResult<> checker_base_dir() {
  if (auto r = platform::create_private_dirs(checker_base_path()); !r)
    return std::unexpected(CheckerError::io(r.error()));
  return {};
}

std::filesystem::path checker_project_path(std::string file_name) {
  // Joined as text because the path operator / would drop the base folder for a name that starts
  // with "/".
  return std::filesystem::path(checker_base_path().string() + "/" + file_name);
}

namespace {

// pellock --role pattern: the host's moving picture on DISPLAY for a velmar that captures that
// display, until the process is ended.
CheckerResult<> run_checker_pattern() {
  auto pattern = platform::start_desktop_pattern();
  if (!pattern) return std::unexpected(CheckerError::message(pattern.error()));
  if (auto printed = print_line("READY"); !printed) return printed;
  // pause returns after a handled signal, hence the loop; this role has no normal return once
  // READY is printed.
  for (;;) ::pause();
}

}  // namespace

void install_checker_logger() {
  // The flag is shared by all calls in the process, so a repeated call leaves the installed sinks
  // alone.
  static std::once_flag once;
  std::call_once(once,
                 [] { support::install_log_sinks({support::make_level_line_sink(stderr)}, spdlog::level::info); });
}

support::Awaitable<CheckerResult<>> run_checker(support::Runtime& runtime, const CheckerArgs& args) {
  install_checker_logger();
  // An absent role compares unequal to each name, so it falls through to the multi-process run at
  // the end, as does a name that matches none.
  const auto role = args.option_value("--role");
  if (role == "server") {
    auto served = co_await run_checker_server();
    co_return served;
  }
  if (role == "pattern") co_return run_checker_pattern();
  if (role == "host") {
    auto endpoint = args.option_value("--endpoint");
    // Required options are checked one at a time, so the error names the first one missing, and
    // nothing is started before the mode has parsed.
    if (!endpoint) co_return std::unexpected(CheckerError::message("缺少 --endpoint"));
    auto mode_text = args.option_value("--mode");
    if (!mode_text) co_return std::unexpected(CheckerError::message("缺少 --mode"));
    auto mode = parse_auth_mode(*mode_text);
    if (!mode) co_return std::unexpected(mode.error());
    auto hosted = co_await run_checker_host(runtime, std::move(*endpoint), *mode);
    co_return hosted;
  }
  if (role == "controller") {
    auto endpoint = args.option_value("--endpoint");
    if (!endpoint) co_return std::unexpected(CheckerError::message("缺少 --endpoint"));
    auto device_code = args.option_value("--device-code");
    if (!device_code) co_return std::unexpected(CheckerError::message("缺少 --device-code"));
    auto mode_text = args.option_value("--mode");
    if (!mode_text) co_return std::unexpected(CheckerError::message("缺少 --mode"));
    auto mode = parse_auth_mode(*mode_text);
    if (!mode) co_return std::unexpected(mode.error());
    auto controlled = co_await run_checker_controller(runtime, std::move(*endpoint), std::move(*device_code), *mode);
    co_return controlled;
  }
  // The run's host children capture the display; without one they would only time out.
  if (auto display = require_x_display(std::getenv("DISPLAY")); !display) co_return display;
  // Nothing else runs in this process: the run's blocking calls may hold this thread.
  co_return run_checker_orchestrator(args.option_value("--endpoint"));
}

int run_checker_main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with an error that
  // print_line can return, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto args = CheckerArgs::from_main(argc, argv);
  if (const auto check = check_arguments(args); check.help || check.unknown) {
    if (check.help) {
      (void)std::fwrite(kCheckerUsage.data(), 1, kCheckerUsage.size(), stdout);
      return 0;
    }
    const std::string line = "pellock: 未知参数: " + *check.unknown + "\n\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fwrite(kCheckerUsage.data(), 1, kCheckerUsage.size(), stderr);
    // Status 2 sets a bad command line apart from a failed run, which ends with 1.
    return 2;
  }
  // The optional lets construction be guarded by its own try block while the run time lives on
  // until the function returns.
  std::optional<support::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  CheckerResult<> result;
  try {
    result = runtime->block_on(run_checker(*runtime, args));
  } catch (const std::exception& e) {
    result = std::unexpected(CheckerError::message(std::string("pellock 任务异常结束: ") + e.what()));
  }
  if (!result) {
    // The diagnostic form is printed rather than the plain text, so the error's kind shows as
    // well.
    std::string line = "Error: " + result.error().diagnostic() + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    // _Exit does not flush the stdio buffers, so this has to happen first.
    std::fflush(stdout);
    std::fflush(stderr);
    // A role that failed may leave tasks running (a dropped signaling client still sends its
    // CLOSE and stops its peer connection). Tearing the run time down under them destroys their
    // frames while the media stack's threads still wake them, which crashed a refused host now
    // and then; the process ends here instead, its Error line written.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace velmar::pellock
