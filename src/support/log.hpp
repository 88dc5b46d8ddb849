#pragma once
// One log facility for the whole process: loggers are named by their module target
// ("velmar_lib::database::schema") and all write to the sinks installed here.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace velmar::support {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one module target; created on first use, shared afterwards.
Logger logger(std::string_view target);

// Replaces the process's sinks; every logger, existing or later, writes to them.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);
// Records below this level are dropped at the logging site.
void set_log_level(spdlog::level::level_enum level);
// Both at once: how a program sets up its logging.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(spdlog::level::level_enum level);
// The parts of a record a line is made of.
std::string_view record_target(const spdlog::details::log_msg& msg);
std::string_view record_text(const spdlog::details::log_msg& msg);

// A sink that writes each record as one line of its own form, with one locked write so that
// lines from several threads never interleave; where the line goes is the subclass's.
class LineSink : public spdlog::sinks::sink {
 public:
  // The line of one record, line feed included.
  using Form = std::string (*)(const spdlog::details::log_msg& msg);
  explicit LineSink(Form form) : form_(form) {}
  void log(const spdlog::details::log_msg& msg) final;
  void flush() final;
  void set_pattern(const std::string&) final {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) final {}

 protected:
  // Both run with the sink's lock held.
  virtual void write_locked(std::string_view line) = 0;
  virtual void flush_locked() {}

 private:
  std::mutex mutex_;
  Form form_;
};

// A line sink on a stream, flushed after every line.
spdlog::sink_ptr make_stream_sink(std::FILE* stream, LineSink::Form form);
// A stream sink of "LEVEL message" lines (ERROR, WARN, INFO, DEBUG, TRACE).
spdlog::sink_ptr make_level_line_sink(std::FILE* stream);

struct CapturedRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

// Records everything it receives; tests install it to check log lines.
class CaptureSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::vector<CapturedRecord> records() const;
  // Texts of the records of one target, in order.
  std::vector<std::string> texts(std::string_view target) const;
  // The records at `least` or above, a "target text" line each: what a failing test prints.
  std::string lines(spdlog::level::level_enum least) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a capture sink for the lifetime of the object and restores no-output afterwards.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace velmar::support
