// Runs one loss/delay condition of a bench in a child process inside namespaces of its own and
// hands its figures back through a pipe. The parent starts no thread, so each child begins
// single-threaded, as unshare and setns need.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

#include <sys/wait.h>
#include <unistd.h>

#include "../tests/testing/lossy_network.hpp"

namespace velmar::bench {

// measure(link) gives the figures (link is null on lo); the packets the nftables rules dropped go
// into the figures' member `dropped`. A child that reports nothing leaves `ok` false.
template <class Figures, class Measure>
Figures run_in_namespace(int loss, int round_trip_ms, unsigned long long Figures::*dropped, Measure measure) {
  static_assert(std::is_trivially_copyable_v<Figures>, "the figures cross a pipe as bytes");
  Figures fig{};
  fig.loss = loss;
  fig.round_trip_ms = round_trip_ms;
  int fds[2];
  if (::pipe(fds) != 0) return fig;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // In a scope of its own: _exit runs no destructor, and the link's end stops its switch and filter.
    const Figures measured = [&] {
      Figures out{};
      testing::DelayedLink link;
      std::string error;
      if (round_trip_ms > 0) {
        testing::make_delayed_link(link, round_trip_ms, loss);
        error = link.error;
      } else {
        error = testing::enter_lossy_network(loss);
      }
      if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
      } else {
        std::printf(
            "== UDP loss %d %%, round trip %s\n", loss,
            round_trip_ms > 0 ? (std::to_string(round_trip_ms) + " ms (two namespaces, vde2 link)").c_str() : "lo");
        out = measure(round_trip_ms > 0 ? &link : nullptr);
        out.*dropped = round_trip_ms > 0 ? link.dropped() : testing::lossy_network_dropped();
      }
      out.loss = loss;
      out.round_trip_ms = round_trip_ms;
      return out;
    }();
    std::fflush(stdout);
    [[maybe_unused]] auto w = ::write(fds[1], &measured, sizeof measured);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (child > 0) {
    if (::read(fds[0], &fig, sizeof fig) != ssize_t(sizeof fig)) fig.ok = false;
    ::waitpid(child, nullptr, 0);
  }
  ::close(fds[0]);
  return fig;
}

}  // namespace velmar::bench
