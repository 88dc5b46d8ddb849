/*
 * Reads process variables through one shared, stateless object; a variable set to nothing yields
 * an empty string, while an unset one yields nullopt.
 */
#include "support/environment.hpp"

#include <cstdlib>

namespace velmar::support {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace velmar::support
