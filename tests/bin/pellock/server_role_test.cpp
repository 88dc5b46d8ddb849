/*
 * Starts two server roles side by side and checks that each prints one ready line with a port of
 * its own, then answers a ping there. The port is taken from that line, so the line must be read
 * before any request is sent.
 */
#include "bin/pellock/server_role.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "testing/child_process.hpp"
#include "testing/http_client.hpp"

namespace velmar::pellock {
namespace {

using namespace std::chrono_literals;

TEST(ServerRole, TwoServersPrintOnlyTheirReadyLinesOnDifferentPortsAndServe) {
  // An unknown mode does not keep the server role from starting.
  auto a = testing::ChildProcess::spawn(PELLOCK_EXECUTABLE, {"--role", "server", "--mode", "ignored"});
  auto b = testing::ChildProcess::spawn(PELLOCK_EXECUTABLE, {"--role", "server"});
  ASSERT_TRUE(a && b);
  const auto line_a = a->read_line(20s);
  const auto line_b = b->read_line(20s);
  ASSERT_TRUE(line_a && line_b);
  // The whole line has to match, so extra text around the address fails too.
  const std::regex ready(R"(READY http://127\.0\.0\.1:(\d+))");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(*line_a, ma, ready)) << *line_a;
  ASSERT_TRUE(std::regex_match(*line_b, mb, ready)) << *line_b;
  EXPECT_NE(ma[1].str(), mb[1].str());

  for (const auto& m : {ma, mb}) {
    testing::HttpClient client(static_cast<unsigned short>(std::stoi(m[1].str())));
    auto ping = client.send(testing::http::verb::get, "/v1/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})");
  }
  // Nothing but the ready line reaches standard output while serving.
  EXPECT_EQ(a->read_rest(200ms), "");
}

}  // namespace
}  // namespace velmar::pellock
