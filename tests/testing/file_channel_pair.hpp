/*
 * Sets up a controller and a host peer that negotiate with each other in-process, and keeps both
 * ends of one data channel for the tests. Asynchronous steps go through run(), which blocks the
 * test thread until the operation finishes on the fixture's runtime. The free functions make,
 * store and read back the bytes the tests send.
 */
#pragma once
// Two real peers on 127.0.0.1 and their `remote-file` channels, open on both sides, for the
// tests of file messages, byte streams and the file worker.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/peer_transport_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::remote_control::testing {

class FileChannelPair : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the channels and peers that run on it.
  support::Runtime rt{4};
  velmar::testing::TempDir dir;
  std::shared_ptr<PeerTransport> controller, host;
  DataChannelPtr controller_file, host_file;

  void SetUp() override {
    controller = run(make_peer(loopback_config(), SignalingRole::Controller));
    host = run(make_peer(loopback_config(), SignalingRole::Host));
    run(negotiate(controller, host));
    // Both sides take index 2, so the two pointers are the two ends of the same channel.
    host_file = run(host_channels(host))[2];
    controller_file = controller->created_data_channels()[2];
    run(wait_all_open({controller_file}));
  }
  void TearDown() override {
    // Either peer can still be null when SetUp failed part way.
    if (controller) run(controller->close());
    if (host) run(host->close());
  }

  template <typename T>
  T run(support::Awaitable<T> op) {
    return rt.block_on(std::move(op));
  }
  void run(support::Awaitable<void> op) { rt.block_on(std::move(op)); }

  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
};

// The same n and seed give the same bytes. The i / 251 term keeps blocks of 256 from being equal:
// with seed 1, byte 0 is 7 but byte 256 is 8, so misplaced blocks show up.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velmar::remote_control::testing
