/*
 * Runs a Node script as a child process and talks to it through one folder and its output. The
 * constructor makes the FIFO before it starts the script, listen then reads the script's lines on
 * a thread, and put and taken pass text both ways as files. That thread uses process_ and
 * on_line_, so the destructor joins it before those members go.
 */
#include "testing/node_peer.hpp"

#include <chrono>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace velmar::testing {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;

const std::filesystem::path kSource = VELMAR_SOURCE_DIR;

std::string node() {
  for (const char* d : {"/usr/bin", "/usr/local/bin"})
    if (::access((std::string(d) + "/node").c_str(), X_OK) == 0) return std::string(d) + "/node";
  return "node";
}

}  // namespace

NodePeer::NodePeer(std::filesystem::path dir, std::string_view script) : dir_(std::move(dir)) {
  ::mkfifo((dir_ / "send").c_str(), 0600);
  fifo_ = ::open((dir_ / "send").c_str(), O_RDWR);  // never waits for the reader
  process_ = ChildProcess::spawn(
      node(), {(kSource / script).string(), (kSource / "bench/webrtc-anchor").string(), dir_.string()});
}

NodePeer::~NodePeer() {
  stop_ = true;
  kill();
  if (reader_.joinable()) reader_.join();
  if (fifo_ >= 0) ::close(fifo_);
}

bool NodePeer::available() {
  return std::filesystem::exists(kSource / "bench/webrtc-anchor/node_modules/@roamhq/wrtc-linux-x64/wrtc.node");
}

std::optional<rc::PeerConnectionState> NodePeer::state(const support::Json& told) {
  if (!told.contains("state") || !told["state"].is_string()) return std::nullopt;
  const std::string s = told["state"].get<std::string>();
  if (s == "connecting") return rc::PeerConnectionState::Connecting;
  if (s == "connected") return rc::PeerConnectionState::Connected;
  if (s == "disconnected") return rc::PeerConnectionState::Disconnected;
  if (s == "failed") return rc::PeerConnectionState::Failed;
  if (s == "closed") return rc::PeerConnectionState::Closed;
  return std::nullopt;
}

void NodePeer::listen(std::function<void(const support::Json&)> on_line) {
  on_line_ = std::move(on_line);
  reader_ = std::thread([this] {
    // read_line is given 200 ms at a time so that stop_ is checked even when the script prints
    // nothing. Lines that do not parse to a JSON object are dropped.
    while (!stop_) {
      auto line = process_ ? process_->read_line(200ms) : std::nullopt;
      if (!line) {
        if (!process_) std::this_thread::sleep_for(200ms);
        continue;
      }
      auto told = support::parse_json_strict(*line);
      if (told && told->is_object()) on_line_(*told);
    }
  });
}

void NodePeer::put(std::string_view name, const std::string& text) const {
  const auto aside = dir_ / (std::string(name) + ".tmp");
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the rename shows the file under its final name.
  std::ofstream(aside) << text;
  std::filesystem::rename(aside, dir_ / name);
}

support::Awaitable<std::string> NodePeer::taken(std::string name) const {
  // 3000 waits of 20 ms make 60 s; after that the read below is tried even if the file has not
  // appeared.
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir_ / name); ++i) co_await support::sleep_for(20ms);
  co_return read_text_file(dir_ / name);
}

void NodePeer::kill() {
  if (process_) process_->kill_and_wait();
}

}  // namespace velmar::testing
