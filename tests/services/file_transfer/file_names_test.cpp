/*
 * Checks the rules for names in a file transfer: how a listing is sorted, how names are
 * lower-cased, which name a path gives a download and which free path in a folder that download
 * gets. The first three groups work on strings alone, while the last one creates files in a
 * temporary directory, because a name counts as taken by what the folder holds or what another
 * transfer has claimed.
 */
#include "services/file_transfer/file_names.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "remote_control/files/file_channel.hpp"
#include "services/file_transfer/controller_transfers.hpp"
#include "support/utf8.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services::file_transfer {
namespace {

using remote_control::FileEntryType;
using remote_control::FileEntryView;

// The last two fields stay empty, so only type and name can influence an order.
FileEntryView entry(std::string name, FileEntryType type = FileEntryType::File) {
  return {name, "/d/" + name, type, {}, {}};
}

std::vector<std::string> names(const std::vector<FileEntryView>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(FileNames, ListingsPutFoldersFirstThenLowerCasedNames) {
  // Names compare character by character, without reading numbers: "file10" precedes "file9"
  // because 1 sorts before 9. Lower-casing puts "apple" before "Banana", which plain byte order
  // would reverse.
  std::vector<FileEntryView> listing = {entry("file9.txt"),
                                        entry("A.txt"),
                                        entry("Banana.txt"),
                                        entry("b", FileEntryType::Folder),
                                        entry("a.txt"),
                                        entry("文件.txt"),
                                        entry("Zeta", FileEntryType::Folder),
                                        entry("file10.txt"),
                                        entry("apple.txt")};
  sort_directory_entries(listing);
  EXPECT_EQ(names(listing), (std::vector<std::string>{"b", "Zeta", "A.txt", "a.txt", "apple.txt", "Banana.txt",
                                                      "file10.txt", "file9.txt", "文件.txt"}));
  std::vector<FileEntryView> swapped = {entry("a.txt"), entry("A.txt")};
  sort_directory_entries(swapped);
  EXPECT_EQ(names(swapped), (std::vector<std::string>{"a.txt", "A.txt"}));  // equal keys keep scan order
  EXPECT_TRUE(directory_entry_order(entry("Zeta", FileEntryType::Folder), entry("alpha.txt")));
  // Equal keys must give false, since a sort needs a strict order.
  EXPECT_FALSE(directory_entry_order(entry("a"), entry("A")));
  EXPECT_TRUE(directory_entry_order(entry("ab"), entry("abc")));
}

TEST(FileNames, LowerCasingIsTheFullUnicodeMapping) {
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ"), "οδος");    // the last capital sigma becomes a final sigma
  EXPECT_EQ(unicode_lowercase("İ"), "i\xcc\x87");  // one character becomes two
  EXPECT_EQ(unicode_lowercase("ÄÖÜ Straße"), "äöü straße");
  // The literals are split because a hex escape takes in all hex digits that follow, and b is one.
  // The stray byte becomes one U+FFFD.
  EXPECT_EQ(support::lossy_utf8("a\xff"
                                "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(support::lossy_utf8("ok ✓"), "ok ✓");
}

TEST(FileNames, DownloadNamesAreNeverDotsOrPaths) {
  // Both kinds of slash separate. "C:" alone gets the fallback, but in "dir/C:" it is an ordinary
  // last part. A final "." is skipped, so "a/." gives "a", while "x/.." gives the fallback and not
  // "x".
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\", "download.bin"},
      {"", "download.bin"},
      {"C:", "download.bin"},
      {"C:\\data\\logs\\", "logs"},
      {"C:\\data\\report.pdf", "report.pdf"},
      {"/home/u/a.txt", "a.txt"},
      {"x/..", "download.bin"},
      {"..", "download.bin"},
      {"a/.", "a"},
      {"a/./", "a"},
      {".", "download.bin"},
      {"/", "download.bin"},
      {"\\\\server\\share\\f", "f"},
      {"dir/C:", "C:"},
      {"mixed\\sep/name.bin", "name.bin"},
      {"bad\xff", "download.bin"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(download_file_name(path), name) << path;
  // No usable name is nullopt here, where download_file_name gives its fallback.
  EXPECT_EQ(last_path_name("x/.."), std::nullopt);
  EXPECT_EQ(last_path_name("/t/a.txt"), "a.txt");
}

TEST(FileNames, TakenDownloadNamesGetTheNextNumber) {
  velmar::testing::TempDir dir;
  const std::string d = dir.path().string();
  auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
  for (auto n : {"report.pdf", "report (1).pdf", ".bashrc", "archive.tar.gz", "notes."}) touch(n);
  std::filesystem::create_directory(dir.path() / "folder");
  // The number goes before the last dot, so archive.tar.gz becomes "archive.tar (1).gz"; the
  // leading dot of .bashrc does not start an extension. A directory of the same name counts as
  // taken too.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report (2).pdf"}, {".bashrc", ".bashrc (1)"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {"notes.", "notes (1)."},         {"folder", "folder (1)"},   {"new.txt", "new.txt"},
  };
  for (const auto& [name, chosen] : cases) EXPECT_EQ(choose_download_target(d, name), d + "/" + chosen) << name;
  // A name whose temporary file another transfer writes counts as taken.
  auto claim = remote_control::TemporaryFileClaim::claim(d + "/new.txt.corvane.part");
  EXPECT_EQ(choose_download_target(d, "new.txt"), d + "/new (1).txt");
  // All numbered names taken: the request-id form, not tested for existence.
  for (int n = 2; n <= kMaxNumberedDownloadNames; ++n) touch("report (" + std::to_string(n) + ").pdf");
  const std::string last = choose_download_target(d, "report.pdf");
  EXPECT_TRUE(last.starts_with(d + "/report-file-")) << last;
  EXPECT_TRUE(last.ends_with(".pdf")) << last;
}

}  // namespace
}  // namespace velmar::services::file_transfer
