/*
 * Starts the server in the constructor and returns only once it has announced its address, so a
 * test can connect as soon as the object exists. The READY line yields the endpoint, and the
 * endpoint yields the port. The destructor ends the child.
 */
#pragma once
// `pellock --role server` as a child process: the local rendezvous service and signaling on a
// free 127.0.0.1 port, read from its READY line; killed and reaped when the handle goes.

#include <optional>
#include <stdexcept>
#include <string>

#include "bin/pellock/orchestrator.hpp"
#include "platform/process.hpp"

namespace velmar::testing {

struct PellockServerChild {
  PellockServerChild() {
    using namespace std::chrono_literals;
    auto spawned = platform::ChildProcess::spawn(platform::SpawnOptions{PELLOCK_EXECUTABLE,
                                                                        {"--role", "server"},
                                                                        platform::ChildStream::pipe(),
                                                                        platform::ChildStream::null(),
                                                                        {pellock::kChildBindAddresses}});
    if (!spawned) throw std::runtime_error("server spawn failed");
    child.emplace(std::move(*spawned));
    // Blocks until the server reports its address; the wait is bounded at 30 seconds.
    auto line = child->read_stdout_line(30s);
    if (!line || !line->starts_with("READY ")) throw std::runtime_error("no READY line from the server");
    endpoint = line->substr(6);
    while (!endpoint.empty() && (endpoint.back() == '\n' || endpoint.back() == '\r')) endpoint.pop_back();
    // The last colon precedes the port, not the one after "http"; text without a number there
    // makes stoi throw.
    port = static_cast<unsigned short>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  }
  ~PellockServerChild() {
    // Waits only after a successful kill.
    if (child && child->kill()) (void)child->wait();
  }
  PellockServerChild(const PellockServerChild&) = delete;
  PellockServerChild& operator=(const PellockServerChild&) = delete;

  std::optional<platform::ChildProcess> child;
  std::string endpoint;  // "http://127.0.0.1:<port>"
  unsigned short port = 0;
};

}  // namespace velmar::testing
