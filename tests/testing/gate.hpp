#pragma once
// A call that does not return until the test lets it: what a stuck X server or decoder does.

#include <condition_variable>
#include <mutex>

namespace velmar::testing {

class Gate {
 public:
  // Called by the stuck call: marks it entered and waits for open().
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
};

}  // namespace velmar::testing
