#pragma once
// A private X server with two RandR monitors side by side, "A" (640x480 at x 0) and "B"
// (640x480 at x 640, primary), and a window over the whole screen that holds the focus and
// records the key and button events that reach it (tests only). DISPLAY points at the server
// while the object lives.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace velmar::testing {

struct SeenInput {
  enum class Kind { KeyDown, KeyUp, ButtonDown, ButtonUp };
  Kind kind = Kind::KeyDown;
  unsigned long detail = 0;  // the key's keysym at its first level, or the button number
  friend bool operator==(const SeenInput&, const SeenInput&) = default;
};
std::ostream& operator<<(std::ostream& os, const SeenInput& s);

class RecordingDesktop {
 public:
  // Nothing when no X server can be started here.
  static std::unique_ptr<RecordingDesktop> start();
  ~RecordingDesktop();
  RecordingDesktop(const RecordingDesktop&) = delete;
  RecordingDesktop& operator=(const RecordingDesktop&) = delete;

  // Waits (up to `limit`) until `count` events not yet returned have been recorded, and returns
  // them (fewer when the time ran out). A thread handles the window's events as they come,
  // looking each key up with the keyboard mapping it fetched when the server last said it
  // changed, as clients do.
  std::vector<SeenInput> record(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The keysyms of every keycode, for comparing the mapping before and after.
  std::vector<unsigned long> keyboard_mapping();
  std::pair<int, int> pointer();
  // The injector's connection is not ordered with ours: waits (up to 5 s) for the pointer to
  // get there, and gives where it is.
  std::pair<int, int> pointer_after_move(std::pair<int, int> expected);
  unsigned pointer_mask();
  // How many keys the server holds down.
  int keys_down();
  // Ends the server (the recorder's own connection first).
  void stop();

 private:
  struct Impl;
  explicit RecordingDesktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::testing
