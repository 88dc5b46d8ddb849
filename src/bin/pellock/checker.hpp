#pragma once
// The common frame of every pellock role: entry, options, log sink, stage lines, base folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/async.hpp"
#include "support/diagnostic.hpp"
#include "support/io_error.hpp"

namespace velmar::pellock {

enum class CheckerAuthMode { OneTime, Permanent, Manual };
inline constexpr CheckerAuthMode kAllAuthModes[] = {CheckerAuthMode::OneTime, CheckerAuthMode::Permanent,
                                                    CheckerAuthMode::Manual};
// "one-time", "permanent", "manual": command line, run names and verdict lines.
std::string_view to_string(CheckerAuthMode mode);

// The one error of every checker operation: a message, an I/O error or a library error,
// each with a text form and a diagnostic form.
class CheckerError {
 public:
  static CheckerError message(std::string text) { return CheckerError(text, support::diag_text(text)); }
  static CheckerError io(const support::IoError& e);
  // A wait of the run time that ran out of time: "deadline has elapsed", Elapsed(()).
  static CheckerError elapsed() { return CheckerError("deadline has elapsed", "Elapsed(())"); }
  enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };
  // A failed decimal conversion: ParseIntError { kind: InvalidDigit }.
  static CheckerError int_parse(IntErrorKind kind);
  // Any library error that offers display_message() and diagnostic_form() through ADL.
  template <typename E>
  static CheckerError typed(const E& e) {
    return CheckerError(std::string(display_message(e)), diagnostic_form(e));
  }
  const std::string& text() const { return text_; }
  const std::string& diagnostic() const { return diagnostic_; }

 private:
  CheckerError(std::string text, std::string diagnostic) : text_(std::move(text)), diagnostic_(std::move(diagnostic)) {}
  std::string text_;
  std::string diagnostic_;
};

template <typename T = void>
using CheckerResult = std::expected<T, CheckerError>;

// The process arguments without the program name.
class CheckerArgs {
 public:
  explicit CheckerArgs(std::vector<std::string> args) : args_(std::move(args)) {}
  static CheckerArgs from_main(int argc, char** argv);
  // The argument right after the first one equal to name; nothing when absent or last.
  std::optional<std::string> option_value(std::string_view name) const;
  const std::vector<std::string>& all() const { return args_; }

 private:
  std::vector<std::string> args_;
};

std::optional<std::string> checker_option_value(const CheckerArgs& args, std::string_view name);

// What the command line asks before any role runs: the usage (--help, -h), or the first argument
// that is neither an option, an option's value nor an option joined to a value with "=" (which
// matches nothing and so leaves the multi-process run).
struct ArgumentCheck {
  bool help = false;
  std::optional<std::string> unknown;
};
ArgumentCheck check_arguments(const CheckerArgs& args);
extern const std::string_view kCheckerUsage;

// The multi-process run's host captures the X display named by DISPLAY; without one it would
// only time out, so the run says so at once, with how to give one.
CheckerResult<> require_x_display(const char* display_variable);
CheckerResult<CheckerAuthMode> parse_auth_mode(std::string_view text);
// An unsigned 32-bit decimal number, one leading "+" allowed, digits only.
CheckerResult<std::uint32_t> parse_u32(std::string_view text);

// Writes "stage=<name>" and flushes standard output.
CheckerResult<> print_stage(std::string_view name);
// Writes one machine-read line to standard output and flushes it.
CheckerResult<> print_line(std::string_view line);

// The base folder fixed at build time; created 0700 with its parents.
const std::filesystem::path& checker_base_path();
CheckerResult<> checker_base_dir();
std::filesystem::path checker_project_path(std::string file_name);

// Makes a child fail on purpose, for the checker's own fault tests: "host-exit-early",
// "host-no-marker", "controller-fail-permanent". Read only by pellock-faults, a program of
// the test builds; in pellock itself the answer is always nothing.
inline constexpr const char* kFaultVariable = "PELLOCK_FAULT";
std::optional<std::string> checker_fault();

// Installs the "LEVEL message" standard-error sink at INFO, once per process.
void install_checker_logger();

// Dispatches to the role named by --role; every role runs to its end on the run time.
support::Awaitable<CheckerResult<>> run_checker(support::Runtime& runtime, const CheckerArgs& args);
// The program entry: exit status 0 on success, 1 after an "Error: " line.
int run_checker_main(int argc, char** argv);

}  // namespace velmar::pellock
