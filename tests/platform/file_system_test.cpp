#include "platform/file_system.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.hpp"

namespace velmar::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The small records kept beside files: read without following a link or waiting on a FIFO,
// replaced in one step without writing through a link.
TEST(SmallFiles, ReadOnlyRegularFilesAndReplaceWhatIsThereNotWhatItPointsTo) {
  velmar::testing::TempDir dir;
  const fs::path record = dir / "record";
  const fs::path victim = dir / "victim";
  { std::ofstream(victim) << "victim's"; }

  ASSERT_TRUE(replace_file(record.string(), bytes_of("first")).has_value());
  EXPECT_EQ(read_small_file(record.string(), 64).value(), "first");
  EXPECT_EQ(read_small_file(record.string(), 5).value(), "first");  // the limit itself is allowed
  EXPECT_EQ(read_small_file(record.string(), 4).error().code, std::errc::file_too_large);

  fs::remove(record);
  fs::create_symlink(victim, record);
  EXPECT_EQ(read_small_file(record.string(), 64).error().code, std::errc::too_many_symbolic_link_levels);
  ASSERT_TRUE(replace_file(record.string(), bytes_of("second")).has_value());
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(read_file(record), "second");
  EXPECT_EQ(read_file(victim), "victim's");
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(fifo.string(), 64).error().code, std::errc::invalid_argument);  // and no wait
  EXPECT_EQ(read_small_file((dir / "missing").string(), 64).error().code, std::errc::no_such_file_or_directory);

  // A folder that cannot take the temporary name leaves nothing behind.
  EXPECT_FALSE(replace_file((dir / "no-such-folder" / "record").string(), bytes_of("x")).has_value());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // record, victim, fifo
}

}  // namespace
}  // namespace velmar::platform
