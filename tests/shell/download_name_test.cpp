/*
 * Checks how a suggested file name is cut down to a base name, and how a destination is picked
 * when names are taken. The existence test is passed in as a predicate, so the cases decide what
 * is taken and no file is created.
 */
#include "shell/download_name.hpp"

#include <set>

#include <gtest/gtest.h>

namespace velmar::shell {
namespace {

TEST(DownloadName, OnlyTheBaseNameOfTheSuggestionIsKept) {
  // Both kinds of slash separate, control characters are dropped in place, and a suggestion that
  // leaves no usable name, such as dir/ or .., becomes download.
  const std::pair<std::string, std::string> cases[] = {
      {"remote-session-records-2024-01-02.csv", "remote-session-records-2024-01-02.csv"},
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.csv", "c.csv"},
      {"dir/", "download"},
      {"..", "download"},
      {"", "download"},
      {"tab\there\n.csv", "tabhere.csv"},
      {"会话记录.csv", "会话记录.csv"},
  };
  for (const auto& [suggested, base] : cases) EXPECT_EQ(safe_download_base_name(suggested), base) << suggested;
}

TEST(DownloadName, ATakenNameGetsTheFirstFreeNumber) {
  const std::filesystem::path dir = "/d";
  struct Case {
    std::string suggested;
    std::set<std::string> taken;
    std::optional<std::string> expected;
  } cases[] = {
      {"r.csv", {}, "/d/r.csv"},
      {"r.csv", {"/d/r.csv"}, "/d/r (1).csv"},
      {"r.csv", {"/d/r.csv", "/d/r (1).csv"}, "/d/r (2).csv"},
      {"archive.tar.gz", {"/d/archive.tar.gz"}, "/d/archive.tar (1).gz"},
      {"README", {"/d/README"}, "/d/README (1)"},
      {".hidden", {"/d/.hidden"}, "/d/.hidden (1)"},
  };
  // The number goes before the last extension only, and a leading dot starts no extension, so
  // .hidden becomes .hidden (1).
  for (const auto& c : cases) {
    auto got = download_destination(dir, c.suggested,
                                    [&](const std::filesystem::path& p) { return c.taken.contains(p.string()); });
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.suggested;
    if (got) {
      EXPECT_EQ(got->string(), *c.expected) << c.suggested;
    }
  }
  // When each candidate is taken, the search has to end without a value.
  EXPECT_FALSE(download_destination(dir, "x.csv", [](const std::filesystem::path&) { return true; }));
}

}  // namespace
}  // namespace velmar::shell
