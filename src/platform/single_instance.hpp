#pragma once
// One velmar per user: the first process holds an flock on velmar.lock in $XDG_RUNTIME_DIR
// (else a 0700 folder of ours in the user's cache folder) for its whole life and listens on velmar.sock; a
// later start connects, hands over its working directory and arguments, waits for the
// acknowledgement and exits. Only connections of the same user are read (SO_PEERCRED).
// A later start never becomes a second primary while the lock is held: it waits for the
// primary's answer (which comes once the primary's loop runs) up to a limit, and takes over
// only when the lock comes free.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.hpp"

namespace velmar::platform {

// The guard's folder: an absolute $XDG_RUNTIME_DIR, else com.lunder.velmar/run in the user's
// cache folder ($XDG_CACHE_HOME, else ~/.cache), created 0700.
std::expected<std::filesystem::path, std::string> single_instance_dir(const support::Environment& env);

struct ForwardedLaunch {
  std::string working_directory;
  std::vector<std::string> arguments;
};

struct SingleInstanceError {
  enum class Kind {
    // The guard itself cannot be set up (folder, lock file, socket): nothing tells whether
    // another instance runs.
    Unavailable,
    // Another live instance holds the lock but did not take the hand-over in time.
    HandOverFailed,
  };
  Kind kind;
  std::string message;
};

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // How long a later start waits for the primary to listen and answer.
  static constexpr std::chrono::seconds kHandOverLimit{30};

  // dir: nothing for the default folder.
  static std::expected<SingleInstance, SingleInstanceError> acquire(
      const std::vector<std::string>& arguments, std::optional<std::filesystem::path> dir = std::nullopt,
      std::chrono::milliseconds hand_over_limit = kHandOverLimit);
  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // The listening socket of the primary (readable when a later start connects).
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection and reads it; nothing when it was refused or broken.
  std::optional<ForwardedLaunch> accept_one() const;

 private:
  SingleInstance() = default;
  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
};

}  // namespace velmar::platform
