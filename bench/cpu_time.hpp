#pragma once
// CPU time read back by the benches: this process through getrusage, any process or thread
// through its /proc stat line.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace velmar::bench {

// User + system seconds of this process so far.
inline double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct StatCpu {
  std::string name;  // the command name between the parentheses
  double seconds = 0;
};

// utime + stime from a /proc stat file (fields 14 and 15, after the name's ')').
inline std::optional<StatCpu> read_stat_cpu(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::vector<std::string> fields;
  std::string f;
  for (char c : line.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f.push_back(c);
    }
  }
  if (fields.size() < 13) return std::nullopt;
  return StatCpu{line.substr(open + 1, close - open - 1),
                 (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

inline std::optional<double> stat_cpu_seconds(const std::string& path) {
  if (auto s = read_stat_cpu(path)) return s->seconds;
  return std::nullopt;
}

// CPU seconds of this process's threads so far, summed by thread name (threads of one kind, such
// as every "queue12:src", under one name with the digits taken out).
inline std::map<std::string, double> cpu_by_thread_kind() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto s = read_stat_cpu(t.path().string() + "/stat");
    if (!s) continue;
    std::string kind;
    for (char c : s->name)
      if (c < '0' || c > '9') kind.push_back(c);
    out[kind] += s->seconds;
  }
  return out;
}

// "name 1234 ms, ..." of what each kind of thread used between two readings, the most first.
inline std::string describe_thread_cpu(const std::map<std::string, double>& before,
                                       const std::map<std::string, double>& after) {
  std::vector<std::pair<double, std::string>> used;
  for (const auto& [kind, seconds] : after) {
    const auto it = before.find(kind);
    const double d = seconds - (it == before.end() ? 0.0 : it->second);
    if (d > 0) used.emplace_back(d, kind);
  }
  std::sort(used.rbegin(), used.rend());
  std::string text;
  for (const auto& [d, kind] : used) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.0f ms", text.empty() ? "" : ", ", kind.c_str(), d * 1000.0);
    text += buf;
  }
  return text;
}

}  // namespace velmar::bench
