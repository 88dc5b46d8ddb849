/*
 * Hands out named spdlog loggers that share one distributing sink, and provides the sinks that
 * print or capture their records. Because the loggers hold that same sink, swapping its targets
 * also reaches loggers already handed out, while the level lives in each logger and has to be
 * copied to them one by one. The registry's mutex guards the logger list and the level kept for
 * later loggers. A line sink builds its text first and locks only to write it.
 */
#include "support/log.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/dist_sink.h>

namespace velmar::support {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<Logger> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may run during exit
  return *r;
}

class StreamSink final : public LineSink {
 public:
  StreamSink(std::FILE* stream, Form form) : LineSink(form), stream_(stream) {}

 private:
  void write_locked(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
  // Borrowed: nothing here closes it, so it must stay open as long as the sink is in use.
  std::FILE* stream_;
};

std::string level_line(const spdlog::details::log_msg& msg) {
  return fmt::format("{} {}\n", level_name(msg.level), record_text(msg));
}

}  // namespace

Logger logger(std::string_view target) {
  auto& r = registry();
  // Search and insertion share one lock, so two threads asking for the same new target get the
  // same logger.
  std::lock_guard lock(r.mutex);
  for (const auto& existing : r.loggers) {
    if (existing->name() == target) return existing;
  }
  auto created = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  created->set_level(r.level);
  created->flush_on(spdlog::level::warn);
  r.loggers.push_back(created);
  return created;
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) { registry().sinks->set_sinks(std::move(sinks)); }

void set_log_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Kept for loggers created later; the loop below covers those that exist.
  r.level = level;
  for (const auto& existing : r.loggers) existing->set_level(level);
}

void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  set_log_sinks(std::move(sinks));
  set_log_level(level);
}

void LineSink::log(const spdlog::details::log_msg& msg) {
  // Formatted before the lock is taken, so threads wait for each other only during the write.
  const std::string line = form_(msg);
  std::lock_guard lock(mutex_);
  write_locked(line);
}

void LineSink::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

spdlog::sink_ptr make_stream_sink(std::FILE* stream, LineSink::Form form) {
  return std::make_shared<StreamSink>(stream, form);
}

spdlog::sink_ptr make_level_line_sink(std::FILE* stream) { return make_stream_sink(stream, level_line); }

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  return "OFF";
}

std::string_view record_target(const spdlog::details::log_msg& msg) {
  // A view into the record, valid only while the record's own buffer is; CaptureSink copies it
  // into a string for that reason.
  return {msg.logger_name.data(), msg.logger_name.size()};
}

std::string_view record_text(const spdlog::details::log_msg& msg) { return {msg.payload.data(), msg.payload.size()}; }

void CaptureSink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard lock(mutex_);
  records_.push_back({msg.level, std::string(record_target(msg)), std::string(record_text(msg))});
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::texts(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.target == target) out.push_back(r.text);
  }
  return out;
}

std::string CaptureSink::lines(spdlog::level::level_enum least) const {
  std::lock_guard lock(mutex_);
  std::string out;
  // Levels compare by severity: warn keeps warn, err and critical and leaves out info, debug and
  // trace.
  for (const auto& r : records_)
    if (r.level >= least) out += r.target + " " + r.text + "\n";
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) {
  install_log_sinks({sink_}, spdlog::level::trace);
}

// An empty list leaves the shared sink nothing to forward to; the level becomes info, whatever it
// was before the capture.
ScopedLogCapture::~ScopedLogCapture() { install_log_sinks({}, spdlog::level::info); }

}  // namespace velmar::support
