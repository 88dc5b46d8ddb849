#pragma once
// Environment seam: code reads variables through an Environment so tests can supply their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::support {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of the variable, or nothing when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

const Environment& process_environment();

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace velmar::support
