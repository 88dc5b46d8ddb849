#pragma once
// A standard peer (libwebrtc) in a Node process of its own, running one of the tests' scripts
// with the anchor's modules (bench/webrtc-anchor). The script is handed a folder: the two
// descriptions cross there as files, and it sends on its control channel what is written, one
// line each, to the FIFO "send" there. Each line it prints comes, parsed, to the handler on a
// reader thread of the peer's own (tests only).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "remote_control/transport/data_channel.hpp"
#include "support/async.hpp"
#include "support/json.hpp"
#include "testing/child_process.hpp"

namespace velmar::testing {

class NodePeer {
 public:
  // script: relative to the source tree.
  NodePeer(std::filesystem::path dir, std::string_view script);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Whether the anchor's modules are installed (cd bench/webrtc-anchor && npm ci).
  static bool available();
  // The state a line's "state" names, if it names one.
  static std::optional<remote_control::PeerConnectionState> state(const support::Json& told);

  // Starts handing the script's lines to on_line, once what it touches is there.
  void listen(std::function<void(const support::Json&)> on_line);
  // The FIFO's write end, for the channel that sends through the script.
  int fifo() const { return fifo_; }
  // Puts a description in the folder whole (written aside, then renamed).
  void put(std::string_view name, const std::string& text) const;
  // A description the script put in the folder, once it is there (a minute at most).
  support::Awaitable<std::string> taken(std::string name) const;
  void kill();

 private:
  std::filesystem::path dir_;
  int fifo_ = -1;
  std::unique_ptr<ChildProcess> process_;
  std::function<void(const support::Json&)> on_line_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace velmar::testing
