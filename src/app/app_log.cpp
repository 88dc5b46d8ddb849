/*
 * Writes log records as UTC text lines to a stream and to one file of bounded size. Both sinks
 * format through record_of, so a record reads the same in either place. The file sink counts the
 * bytes it holds and replaces the file when the next line would pass the limit.
 */
#include "app/app_log.hpp"

#include <cerrno>
#include <cstdio>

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
  return app_log_record(msg.time, support::record_target(msg), msg.level, support::record_text(msg));
}

class BoundedFileSink final : public support::LineSink {
 public:
  BoundedFileSink(std::filesystem::path path, std::size_t limit)
      : LineSink(record_of), path_(std::move(path)), limit_(limit) {
    open();
    if (fd_ >= 0 && size_ >= limit_) restart();
  }
  ~BoundedFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void write_locked(std::string_view line) override {
    if (fd_ < 0) return;
    // With a limit of 40000, a file of 39950 bytes and a line of 60 would make 40010, so the file
    // is replaced first. An empty file takes its line whatever the length.
    if (size_ > 0 && size_ + line.size() > limit_) restart();
    // Checked again because restart may fail to reopen the file; the line is then dropped.
    if (fd_ < 0) return;
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) size_ += static_cast<std::size_t>(n);
  }
  void open() {
    // A symbolic link at the path makes the open fail, which leaves fd_ negative and the sink
    // silent.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    size_ = 0;
    struct stat st {};
    // Appending keeps an earlier run's records, so the count starts from their size.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
  }
  // Delete and start afresh: no older file remains.
  void restart() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    open();
  }
  std::filesystem::path path_;
  std::size_t limit_;
  int fd_ = -1;
  std::size_t size_ = 0;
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

spdlog::sink_ptr make_app_log_stream_sink(std::FILE* stream) { return support::make_stream_sink(stream, record_of); }

void configure_app_logging(const platform::Folders& folders) {
  std::vector<spdlog::sink_ptr> sinks{make_app_log_stream_sink(stdout)};
  if (auto dir = folders.log_dir(); dir && platform::open_private_dir(*dir)) {
    sinks.push_back(make_bounded_log_file_sink(*dir / kAppLogFileName));
  }
  support::install_log_sinks(std::move(sinks), kAppLogLevel);
}

}  // namespace velmar::app
