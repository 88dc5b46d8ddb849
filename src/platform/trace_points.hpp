#pragma once
// Time stamps of named points on a path that crosses threads and processes, for the benches
// that time it hop by hop. Off unless VELMAR_TRACE_POINTS names a file when the process first
// asks; then each point appends "<name>[:<detail>] <CLOCK_MONOTONIC ns>" as a line of its own,
// one write each, so that the lines of two processes on one machine can be put side by side.
// Names and details are fixed words (command names, hop names), never values.

#include <string_view>

namespace velmar::platform {

void trace_point(std::string_view name, std::string_view detail = {}) noexcept;

}  // namespace velmar::platform
