// The desktop shell's two figures: start (process entry) to the first command that a page
// invokes, and the invoke round trip from page script through the bridge to the command
// handler and back. Needs a display (Xvfb): scripts/with-desktop.sh build build/shell_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtk/gtk.h>

#include "app/app_context.hpp"
#include "app/startup_commands.hpp"
#include "shell/app_manifest.hpp"
#include "shell/desktop_shell.hpp"
#include "support/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Set during static initialization, before main runs, so GTK's start and the creation of the
// windows count in every figure taken from it.
const Clock::time_point g_start = Clock::now();

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Notes the first call, then answers as the shell's start-up handler does.
class TimingHandler final : public velmar::shell::CommandHandler {
 public:
  // The 2,000 greet calls of the round-trip part pass through here too; only the first call of the
  // process writes first_, so they leave the start figure alone.
  bool handle_invoke(velmar::shell::CommandCall& call) override {
    if (!first_) first_ = ms_since(g_start);
    return inner_.handle_invoke(call);
  }
  // Milliseconds from g_start; empty until a page has invoked something, which is what main waits
  // on.
  std::optional<double> first_;

 private:
  velmar::app::StartupCommandHandler inner_;
};

// Runs the default main context on the calling thread, where the callbacks that change the awaited
// state can be dispatched. The condition is tested before the deadline, so one that already holds
// gives true whatever the limit.
bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    // FALSE keeps the iteration from blocking, so the deadline is checked even when no event
    // comes. The sleep is taken only when nothing was dispatched; a source that becomes ready
    // during it waits up to about 0.5 ms.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar;
  if (!shell::init_gtk(argc, argv)) return 1;
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char data_template[] = "/tmp/velmar-bench-XXXXXX";
  if (::mkdtemp(data_template) == nullptr) return 1;
  support::Runtime runtime(2, 1);
  TimingHandler handler;
  shell::ShellOptions options;
  options.manifest = app::build_app_context(shell::WebAssets::embedded());
  // The shell gets plain pointers to handler and runtime; both are declared before it and so
  // outlive it.
  options.handler = &handler;
  options.runtime = &runtime;
  options.data_dir = data_template;
  options.cache_dir = std::filesystem::path(data_template) / "cache";
  auto shell = shell::DesktopShell::create(std::move(options));
  shell->create_configured_windows();
  std::printf("windows created: %.0f ms after start (wall clock now %.0f ms)\n", ms_since(g_start),
              std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (!pump_until([&] { return handler.first_.has_value(); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "no page invoked a command within 30 s\n");
    return 1;
  }
  std::printf("start to first invoke: %.0f ms (target <= 2000 ms)\n", *handler.first_);

  {
    // Where the page's part of the start went, from its own navigation timing.
    std::optional<std::expected<std::string, std::string>> timing;
    shell->call_page_function(
        "main",
        "const n = performance.getEntriesByType('navigation')[0];"
        " return [Math.round(performance.timeOrigin), n.responseEnd, n.domInteractive, n.loadEventEnd];",
        [&](std::expected<std::string, std::string> r) { timing = std::move(r); });
    // The result is not checked: this timing is extra, and without it only its line of output is
    // left out.
    pump_until([&] { return timing.has_value(); }, std::chrono::seconds(30));
    // Two levels: the optional says that an answer came, the expected inside it that the script
    // succeeded.
    if (timing && *timing)
      std::printf("page timing [timeOrigin, responseEnd, domInteractive, loadEventEnd] ms: %s\n", (*timing)->c_str());
  }
  // The page's clock is coarse (1 ms steps), so each figure is the mean of a batch of 20 calls.
  constexpr int kBatches = 100;
  // A batch that reads 9 ms gives 0.45 ms per call and one of 10 ms gives 0.50 ms, so the clock's
  // step shrinks to 0.05 ms.
  constexpr int kBatch = 20;
  // Each invoke is awaited before the next, so one call at a time is under way and a batch is 20
  // round trips end to end.
  const std::string body = "const t = []; for (let b = 0; b < " + std::to_string(kBatches) +
                           "; b++) { const s = performance.now(); for (let i = 0; i < " + std::to_string(kBatch) +
                           "; i++) await window.__app.invoke('greet', {name: 'b'});"
                           " t.push((performance.now() - s) / " +
                           std::to_string(kBatch) + "); } return t;";
  std::optional<std::expected<std::string, std::string>> result;
  shell->call_page_function("main", body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
  if (!pump_until([&] { return result.has_value(); }, std::chrono::seconds(120)) || !*result) {
    std::fprintf(stderr, "round trips failed: %s\n", result && !*result ? result->error().c_str() : "timeout");
    return 1;
  }
  auto times = support::parse_json_strict(**result);
  // An empty array must stop here, since the percentiles below index from size() - 1 and read the
  // last element.
  if (!times || !times->is_array() || times->empty()) {
    std::fprintf(stderr, "unexpected page result\n");
    return 1;
  }
  std::vector<double> ms;
  for (const auto& v : *times) ms.push_back(v.get<double>());
  std::sort(ms.begin(), ms.end());
  // The index is cut down to a whole number: with 100 batches the median is element 49 (49.5) and
  // p95 element 94 (94.05).
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf(
      "invoke round trip (greet, %d batches of %d): median %.3f ms, p95 %.3f ms, max %.3f ms "
      "(target median <= 1 ms)\n",
      kBatches, kBatch, at(0.5), at(0.95), ms.back());
  // The shell goes first, so that its data and cache directories are not removed under a live
  // shell.
  shell.reset();
  std::error_code ec;
  std::filesystem::remove_all(data_template, ec);
  return 0;
}
