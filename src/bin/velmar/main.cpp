// velmar's entry. The window shell is not built yet: the core starts, opens and migrates
// app.db in the user's data folder, and exits.

#include <csignal>
#include <cstdio>

#include "database/schema/migrations.hpp"
#include "platform/folders.hpp"
#include "support/log.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  using namespace velmar;
  const platform::Folders folders;
  if (auto logs = folders.log_dir(); logs && platform::create_private_dirs(*logs)) {
    if (auto sink = support::make_file_sink((*logs / "Corvane.log").string())) support::set_log_sinks({sink});
  }
  support::set_log_level(spdlog::level::warn);
  auto db = database::open_database(folders);
  if (!db) {
    support::logger("velmar_lib")->error("error while running velmar application: {}", db.error().display());
    std::fprintf(stderr, "error while running velmar application: %s\n", db.error().display().c_str());
    return 1;
  }
  support::logger("velmar_lib")->info("数据库初始化完成: {}", db->path.string());
  std::printf("velmar: %s\n", db->path.c_str());
  return 0;
}
