#pragma once
// CPU time read back by the benches: this process through getrusage, any process or thread
// through its /proc stat line.

#include <fstream>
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

}  // namespace velmar::bench
