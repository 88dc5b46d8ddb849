/*
 * Runs the check by starting this same executable again in the roles of server, host and
 * controller, and judges the children by their exit statuses. The endpoint is either given by the
 * caller or read from the server's READY line; after that the access modes run one after another
 * against it. Within a mode the order is fixed: the host must first publish its device code in a
 * marker file, because the controller gets that code as an argument. The first mode that fails
 * ends the run.
 */
#include "bin/pellock/orchestrator.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace velmar::pellock {

namespace {

using platform::ChildProcess;
using platform::ChildStream;
using platform::ExitStatus;
using Clock = std::chrono::steady_clock;

auto log() { return support::logger("pellock::orchestrator"); }

// The server child, stopped (SIGKILL, then reaped) on every way out of the run.
class ServerGuard {
 public:
  // Takes ownership of the child; call it right after the spawn, because an early return stops the
  // child only once it is held here.
  void hold(ChildProcess child) { child_.emplace(std::move(child)); }
  // Null while nothing is held, which the run also reads as "the endpoint was given from outside".
  ChildProcess* get() { return child_ ? &*child_ : nullptr; }
  void stop() {
    if (!child_) return;
    // Waits only after a successful kill; otherwise the wait could block on a child that is still
    // running.
    if (child_->kill()) (void)child_->wait();
    child_.reset();
  }
  ~ServerGuard() { stop(); }

 private:
  std::optional<ChildProcess> child_;
};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Starts the server role and gives the endpoint from its first output line. The child belongs to
// the caller's guard, so it lives on after this returns.
CheckerResult<std::string> start_server(const std::filesystem::path& exe, ServerGuard& server) {
  platform::SpawnOptions options{
      exe, {"--role", "server"}, ChildStream::pipe(), ChildStream::null(), {kChildBindAddresses}};
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(CheckerError::io(child.error()));
  // Held before the checks below, so that a missing pipe, a timeout or a bad line still ends the
  // child.
  server.hold(std::move(*child));
  ChildProcess& c = *server.get();
  if (!c.has_stdout_pipe()) return std::unexpected(CheckerError::message("server stdout unavailable"));
  auto line = c.read_stdout_line(std::chrono::duration_cast<std::chrono::milliseconds>(kServerReadyLimit));
  if (!line) {
    if (line.error().code.value() == ETIMEDOUT)
      return std::unexpected(CheckerError::message("server 未在 30s 内返回 READY"));
    return std::unexpected(CheckerError::io(line.error()));
  }
  if (!support::is_valid_utf8(*line))
    return std::unexpected(CheckerError::io(
        support::IoError{std::error_code(EILSEQ, std::generic_category()), "stream did not contain valid UTF-8"}));
  if (!line->starts_with("READY ")) return std::unexpected(CheckerError::message("server 未返回 READY"));
  c.close_stdout();
  return trim(std::string_view(*line).substr(6));
}

// One host or controller of one mode. The log stays open here so that its content can still be
// read after the child has ended.
struct ModeChild {
  ChildProcess process;
  Clock::time_point started;
  platform::OwnedFd log;
  std::filesystem::file_time_type spawned;  // on the file system's clock, for the marker's age
};

// Sends the child's stdout and stderr to the same log file, through two descriptors.
CheckerResult<ModeChild> start_logged_child(const std::filesystem::path& exe, std::vector<std::string> args,
                                            const std::filesystem::path& log_path) {
  auto out = platform::create_log_file(log_path);
  if (!out) return std::unexpected(CheckerError::io(out.error()));
  auto err = out->duplicate();
  if (!err) return std::unexpected(CheckerError::io(err.error()));
  platform::SpawnOptions options{
      exe, std::move(args), ChildStream::to_file(*out), ChildStream::to_file(*err), {kChildBindAddresses}};
  // Both clocks are read before the spawn, so neither time can be later than the child's start:
  // the steady one measures the ready limit, the file clock dates the marker.
  const auto started = Clock::now();
  const auto spawned = std::filesystem::file_time_type::clock::now();
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(CheckerError::io(child.error()));
  return ModeChild{std::move(*child), started, std::move(*out), spawned};
}

// Puts a failed child's own "Error: " line beside the run's verdict, so a failure reads
// without opening the log.
// Read through the run's own open file: another run may have replaced the name meanwhile.
void report_child_error(std::string_view role, const platform::OwnedFd& log_file,
                        const std::filesystem::path& log_path) {
  auto content = log_file.read_from_start();
  // An unreadable log costs only this extra line; the verdict is decided elsewhere.
  if (!content) return;
  std::istringstream in(*content);
  std::string line, last;
  while (std::getline(in, line)) {
    // A later match replaces an earlier one, so the last "Error: " line is reported.
    if (line.starts_with("Error: ")) last = line;
  }
  if (!last.empty()) log()->error("{} 失败: {} (日志 {})", role, last, log_path.string());
}

// Polls for the marker of this host and turns it into the device code. Each turn looks at the
// limit, then the marker's age, then its text, and last at whether the host has exited.
CheckerResult<std::string> wait_host_ready(ModeChild& host, const std::filesystem::path& host_log) {
  const auto path = checker_project_path("host-ready-" + std::to_string(host.process.id()) + ".txt");
  for (;;) {
    // The limit counts from the host's spawn, not from this call.
    if (Clock::now() - host.started >= kHostReadyLimit)
      return std::unexpected(CheckerError::message("等待 Host_READY 超时"));
    // The marker is named by the host's process id, and ids come round again: a marker older
    // than this host is an earlier host's, left behind. (File times come from a clock that can
    // lag a tick behind the one read at the spawn.)
    std::error_code age_error;
    // A missing file sets age_error, which skips the age test; the open below then fails as well
    // and the poll goes on.
    const auto written = std::filesystem::last_write_time(path, age_error);
    // With a spawn at 10.000 s, a marker written at 9.970 s is accepted and one from 9.940 s is
    // removed as stale.
    if (!age_error && written < host.spawned - std::chrono::milliseconds(50)) {
      std::filesystem::remove(path, age_error);
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      std::string text = content.str();
      in.close();
      // Text that is not valid UTF-8 is left in place and read again on the next turn.
      if (support::is_valid_utf8(text)) {
        std::error_code ec;
        std::filesystem::remove(path, ec);  // a failed removal is ignored
        // The first valid text is final: an empty marker or one without "code=" fails the mode
        // without another try, so the host has to put its marker in place whole.
        return device_code_from_host_marker(text);
      }
    }
    // Asked after the marker, so a host that wrote its marker before this turn's read and then
    // exited still yields its code.
    auto status = host.process.try_wait();
    if (!status) return std::unexpected(CheckerError::io(status.error()));
    if (*status) {
      report_child_error("host", host.log, host_log);
      return std::unexpected(CheckerError::message("Host 提前退出: " + (*status)->text()));
    }
    std::this_thread::sleep_for(kHostReadyPoll);
  }
}

}  // namespace

// Splits the text at white space and takes the first piece with the prefix: "peer=7 code=AB12 x"
// gives "AB12". A bare "code=" gives an empty code, not an error.
CheckerResult<std::string> device_code_from_host_marker(std::string_view content) {
  std::size_t i = 0;
  while (i < content.size()) {
    while (i < content.size() && is_white(content[i])) ++i;
    // After trailing white space i is already at the end, so the piece is empty, matches nothing
    // and the outer loop stops.
    std::size_t j = i;
    while (j < content.size() && !is_white(content[j])) ++j;
    const std::string_view piece = content.substr(i, j - i);
    if (piece.starts_with("code=")) return std::string(piece.substr(5));
    i = j;
  }
  return std::unexpected(CheckerError::message("Host 未返回设备码"));
}

CheckerResult<> run_checker_orchestrator(std::optional<std::string> given_endpoint) {
  // Comes first because the logs and markers below lie in the base folder; a failure here returns
  // before a child exists.
  if (auto made = checker_base_dir(); !made) return made;
  auto exe = platform::current_executable_path();
  if (!exe) return std::unexpected(CheckerError::io(exe.error()));

  // Declared outside the mode loop, so one server serves all modes and its destructor covers the
  // early returns below.
  ServerGuard server;
  std::string endpoint;
  if (given_endpoint) {
    endpoint = *given_endpoint;
  } else {
    auto started = start_server(*exe, server);
    if (!started) return std::unexpected(started.error());
    endpoint = std::move(*started);
  }
  if (auto printed = print_line("server=" + endpoint); !printed) return printed;

  for (const auto mode : kAllAuthModes) {
    const std::string mode_text(to_string(mode));
    const std::string run_name = "pellock-" + mode_text;
    const auto host_log = checker_project_path(run_name + "-host.log");
    const auto controller_log = checker_project_path(run_name + "-controller.log");
    const auto mode_start = Clock::now();

    auto host = start_logged_child(*exe, {"--role", "host", "--endpoint", endpoint, "--mode", mode_text}, host_log);
    if (!host) return std::unexpected(host.error());
    auto code = wait_host_ready(*host, host_log);
    if (!code) return std::unexpected(code.error());
    const auto host_ready = Clock::now();
    // An empty guard means the endpoint was given from outside; only then does the controller
    // start after an extra pause.
    if (!server.get()) std::this_thread::sleep_for(kExternalEndpointPause);

    auto controller = start_logged_child(
        *exe, {"--role", "controller", "--endpoint", endpoint, "--device-code", *code, "--mode", mode_text},
        controller_log);
    if (!controller) return std::unexpected(controller.error());
    // Both children are waited for before either is judged, so the verdict line can name both
    // results even when the host has failed.
    auto host_status = host->process.wait();
    if (!host_status) return std::unexpected(CheckerError::io(host_status.error()));
    auto controller_status = controller->process.wait();
    if (!controller_status) return std::unexpected(CheckerError::io(controller_status.error()));

    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    log()->info("mode={} 用时 {:.2f}s (host 就绪 {:.2f}s)", mode_text, seconds(Clock::now() - mode_start),
                seconds(host_ready - mode_start));
    // Printed before the statuses are tested, so a failing mode gets its verdict line and log
    // paths too.
    auto printed =
        print_line("mode=" + mode_text + " host=" + host_status->text() + " controller=" + controller_status->text() +
                   " logs=" + host_log.string() + "," + controller_log.string());
    if (!printed) return printed;
    if (!host_status->success() || !controller_status->success()) {
      if (!host_status->success()) report_child_error("host", host->log, host_log);
      if (!controller_status->success()) report_child_error("controller", controller->log, controller_log);
      server.stop();
      return std::unexpected(CheckerError::message("双进程测试失败: " + mode_text));
    }
  }
  server.stop();
  // Reached only when every mode has passed, since a failure returns from inside the loop.
  return print_line("ALL_PASS logs=" + checker_base_path().string());
}

}  // namespace velmar::pellock
