#pragma once
// velmar's log facility: records of warning and error only, to standard output and to
// Corvane.log in the log folder, each line "[date][time][target][LEVEL] message" in UTC; the
// file never grows past 40,000 bytes (it is deleted and started afresh instead).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include "platform/folders.hpp"

namespace velmar::app {

inline constexpr std::size_t kAppLogMaxBytes = 40000;
inline constexpr std::string_view kAppLogFileName = "Corvane.log";
inline constexpr spdlog::level::level_enum kAppLogLevel = spdlog::level::warn;

// One record line, line feed included.
std::string app_log_record(std::chrono::system_clock::time_point when, std::string_view target,
                           spdlog::level::level_enum level, std::string_view message);

// The size-bounded file; opened (and emptied when it already holds the limit) on creation.
spdlog::sink_ptr make_bounded_log_file_sink(const std::filesystem::path& path, std::size_t limit = kAppLogMaxBytes);
// The same record form on a stream.
spdlog::sink_ptr make_app_log_stream_sink(std::FILE* stream);

// Installs both sinks and the warning level. A log folder that cannot be made leaves only the
// standard output.
void configure_app_logging(const platform::Folders& folders);

}  // namespace velmar::app
