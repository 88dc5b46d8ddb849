#include "support/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>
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

class LevelLineSink final : public spdlog::sinks::sink {
 public:
  explicit LevelLineSink(std::FILE* stream) : stream_(stream) {}
  void log(const spdlog::details::log_msg& msg) override {
    std::string line =
        fmt::format("{} {}\n", level_name(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

class FileSink final : public spdlog::sinks::sink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  ~FileSink() override { std::fclose(file_); }
  void log(const spdlog::details::log_msg& msg) override {
    const auto utc = fmt::gmtime(std::chrono::system_clock::to_time_t(msg.time));
    std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S} [{}][{}] {}\n", utc,
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   level_name(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    std::fflush(file_);
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace

Logger logger(std::string_view target) {
  auto& r = registry();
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
  r.level = level;
  for (const auto& existing : r.loggers) existing->set_level(level);
}

spdlog::sink_ptr make_level_line_sink(std::FILE* stream) { return std::make_shared<LevelLineSink>(stream); }

spdlog::sink_ptr make_file_sink(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return nullptr;
  return std::make_shared<FileSink>(file);
}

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

void CaptureSink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard lock(mutex_);
  records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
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

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) {
  set_log_sinks({sink_});
  set_log_level(spdlog::level::trace);
}

ScopedLogCapture::~ScopedLogCapture() {
  set_log_sinks({});
  set_log_level(spdlog::level::info);
}

}  // namespace velmar::support
