#pragma once
// The panic record of velmar: every panic (our explicit `panic` or an exception that reaches
// std::terminate) becomes an error record of the log facility and one entry appended to
// remote-panic.log in the data folder's "logs"; then the handler that was installed before
// ours runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "support/environment.hpp"

namespace velmar::app {

inline constexpr std::string_view kPanicLogFileName = "remote-panic.log";
inline constexpr std::string_view kPanicRecordPrefix = "Corvane 未捕获 panic: ";

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// "panicked at FILE:LINE:COL", then ":\n" and the payload when it is text.
std::string panic_message(const PanicLocation& where, const std::optional<std::string>& payload);

// $XDG_DATA_HOME/com.lunder.velmar/logs/remote-panic.log (else ~/.local/share/...); nothing
// when neither variable gives a folder.
std::optional<std::filesystem::path> panic_log_path(const support::Environment& env = support::process_environment());

// Logs the record (when the facility is enabled at all) and appends the entry: the message and
// a line feed in one O_APPEND write to a 0600 file that is never reached through a link. Every
// failure of the file part is silent.
void record_panic(std::string_view message, const support::Environment& env = support::process_environment());

// Takes the terminate handler that is in place (std::abort when none) as the one to call last
// and installs ours; later calls do nothing.
void install_panic_hook();

// What `panic` throws after recording: start-up code that must survive a panic (the manifest
// thread) catches it; anywhere else it ends the process through std::terminate, which knows it
// was recorded already.
struct Panic {
  std::string message;
};

[[noreturn]] void panic(std::string_view payload, std::source_location where = std::source_location::current());

}  // namespace velmar::app
