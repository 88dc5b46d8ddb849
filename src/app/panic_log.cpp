/*
 * Records fatal errors in the log and in a private file. Two paths lead to record_panic: panic
 * writes the entry and then throws Panic, while on_terminate writes for whatever else reaches
 * std::terminate and skips a Panic as already written. The second path works only after
 * install_panic_hook, which also fills previous_handler.
 */
#include "app/panic_log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "support/log.hpp"

namespace velmar::app {
namespace {

std::terminate_handler previous_handler = nullptr;
std::once_flag install_once;

bool log_facility_enabled() { return support::logger("velmar_lib")->level() != spdlog::level::off; }

[[noreturn]] void on_terminate() {
  std::optional<std::string> payload;
  bool recorded = false;
  // When std::terminate is reached with no active exception, payload stays empty and the entry
  // holds the location part alone.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Panic&) {
      recorded = true;  // `panic` wrote it before throwing
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (const std::string& s) {
      payload = s;
    } catch (const char* s) {
      payload = std::string(s);
    } catch (...) {
    }
  }
  // An exception that escaped has no source location left; the entry says so.
  if (!recorded) record_panic(panic_message({"<unknown>", 0, 0}, payload));
  if (previous_handler != nullptr) previous_handler();
  std::abort();
}

}  // namespace

std::string panic_message(const PanicLocation& where, const std::optional<std::string>& payload) {
  std::string text =
      "panicked at " + where.file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
  if (payload) text += ":\n" + *payload;
  return text;
}

std::optional<std::filesystem::path> panic_log_path(const support::Environment& env) {
  auto data = platform::Folders(env).app_data_dir();
  if (!data) return std::nullopt;
  return *data / "logs" / kPanicLogFileName;
}

void record_panic(std::string_view message, const support::Environment& env) {
  if (log_facility_enabled()) support::logger("velmar_lib")->error("{}{}", kPanicRecordPrefix, message);
  auto path = panic_log_path(env);
  if (!path || !platform::open_private_dir(path->parent_path())) return;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; the mode 0600
  // counts only when the file is created.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: entries of panics on several threads never interleave.
  std::string entry(message);
  entry.push_back('\n');
  ssize_t written;
  // A write that fails with EINTR has written nothing, so repeating it cannot duplicate the entry.
  do {
    written = ::write(fd, entry.data(), entry.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
}

void install_panic_hook() {
  std::call_once(install_once, [] {
    // Run a second time, this would store on_terminate as its own predecessor and the handler
    // would call itself without end; call_once rules that out.
    previous_handler = std::set_terminate(on_terminate);
    if (previous_handler == nullptr) previous_handler = std::abort;
  });
}

void panic(std::string_view payload, std::source_location where) {
  std::string message = panic_message({where.file_name(), where.line(), where.column()}, std::string(payload));
  record_panic(message);
  throw Panic{std::move(message)};
}

}  // namespace velmar::app
