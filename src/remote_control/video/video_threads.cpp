/*
 * Runs a single-threaded io_context on a detached, named thread and hands back its executor; the
 * context is deleted only when the thread cannot start.
 */
#include "remote_control/video/video_threads.hpp"

#include <system_error>
#include <thread>

#include <pthread.h>

#include "support/log.hpp"

namespace velmar::remote_control {

std::optional<support::Executor> start_lasting_executor(const char* name) {
  auto* io = new boost::asio::io_context(1);
  try {
    std::thread([io, name] {
      pthread_setname_np(pthread_self(), name);
      // Keeps run() from returning while no task is queued.
      auto work = boost::asio::make_work_guard(*io);
      io->run();
    }).detach();
  } catch (const std::system_error& e) {
    support::logger("velmar_lib::remote_control::video_runtime")->error("远程视频线程 {} 启动失败: {}", name, e.what());
    delete io;
    return std::nullopt;
  }
  return io->get_executor();
}

}  // namespace velmar::remote_control
