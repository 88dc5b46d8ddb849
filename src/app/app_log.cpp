#include "app/app_log.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log.hpp"

namespace velmar::app {
namespace {

std::string record_of(const spdlog::details::log_msg& msg) {
  return app_log_record(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string_view(msg.payload.data(), msg.payload.size()));
}

class BoundedFileSink final : public spdlog::sinks::sink {
 public:
  BoundedFileSink(std::filesystem::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) {
    std::lock_guard lock(mutex_);
    open_locked();
    if (fd_ >= 0 && size_ >= limit_) restart_locked();
  }
  ~BoundedFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void log(const spdlog::details::log_msg& msg) override {
    const std::string line = record_of(msg);
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + line.size() > limit_) restart_locked();
    if (fd_ < 0) return;
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) size_ += static_cast<std::size_t>(n);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  void open_locked() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    size_ = 0;
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
  }
  // Delete and start afresh: no older file remains.
  void restart_locked() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    open_locked();
  }
  std::mutex mutex_;
  std::filesystem::path path_;
  std::size_t limit_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

class StreamSink final : public spdlog::sinks::sink {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}
  void log(const spdlog::details::log_msg& msg) override {
    const std::string line = record_of(msg);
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

}  // namespace

std::string app_log_record(std::chrono::system_clock::time_point when, std::string_view target,
                           spdlog::level::level_enum level, std::string_view message) {
  const auto utc = fmt::gmtime(std::chrono::system_clock::to_time_t(when));
  return fmt::format("[{:%Y-%m-%d}][{:%H:%M:%S}][{}][{}] {}\n", utc, utc, target, support::level_name(level), message);
}

spdlog::sink_ptr make_bounded_log_file_sink(const std::filesystem::path& path, std::size_t limit) {
  return std::make_shared<BoundedFileSink>(path, limit);
}

spdlog::sink_ptr make_app_log_stream_sink(std::FILE* stream) { return std::make_shared<StreamSink>(stream); }

void configure_app_logging(const platform::Folders& folders) {
  std::vector<spdlog::sink_ptr> sinks{make_app_log_stream_sink(stdout)};
  if (auto dir = folders.log_dir(); dir && platform::open_private_dir(*dir)) {
    sinks.push_back(make_bounded_log_file_sink(*dir / kAppLogFileName));
  }
  support::set_log_sinks(std::move(sinks));
  support::set_log_level(kAppLogLevel);
}

}  // namespace velmar::app
