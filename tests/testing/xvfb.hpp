#pragma once
// A private Xvfb for tests that change server state (RandR monitors) and so must not share the
// run's X server with tests running in parallel (tests only).

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmar::testing {

class PrivateXvfb {
 public:
  // Starts "Xvfb -displayfd" with one screen of the given size and points DISPLAY at it; the
  // old DISPLAY comes back when the object goes. Nothing when Xvfb cannot start.
  // `extra` goes on the server's command line ("-extension", "XTEST" to turn one off).
  static std::optional<PrivateXvfb> start(int width, int height, std::vector<std::string> extra = {});
  PrivateXvfb(PrivateXvfb&& other) noexcept;
  PrivateXvfb& operator=(PrivateXvfb&&) = delete;
  ~PrivateXvfb();
  const std::string& display() const { return display_; }

 private:
  PrivateXvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> previous_display_;
};

}  // namespace velmar::testing
