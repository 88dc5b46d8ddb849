#include "platform/gpu_presence.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace velmar::platform {
namespace {

TEST(GpuPresence, OnlyARenderNodeCounts) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run left.
  const auto base = std::filesystem::temp_directory_path() / ("velmar-dri-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  struct Row {
    const char* name;
    std::vector<const char*> entries;
    bool gpu;
  };
  for (const Row& row : {Row{"no folder", {}, false}, Row{"display card only", {"card0", "by-path"}, false},
                         Row{"render node", {"card0", "renderD128"}, true}}) {
    SCOPED_TRACE(row.name);
    const auto dri = base / row.name;
    // The first row creates nothing, so its path does not exist.
    if (!row.entries.empty()) std::filesystem::create_directories(dri);
    // Ordinary files are enough here.
    for (const char* e : row.entries) std::ofstream(dri / e).put('\n');
    EXPECT_EQ(has_gpu_render_node(dri), row.gpu);
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace velmar::platform
