#pragma once
// The shape of a module's error: one of the module's kinds, and what that kind carries (sizes,
// limits, a text, an inner error). The module keeps its own kinds, texts and codes; this holds
// the pair, makes it from a kind alone (what most kinds are) and compares by both.

#include <utility>

namespace velmar::support {

template <typename KindEnum, typename Payload>
class KindError {
 public:
  using Kind = KindEnum;
  KindError(Kind kind) : kind_(kind) {}  // NOLINT: a kind alone is the error
  KindError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  friend bool operator==(const KindError&, const KindError&) = default;

 private:
  Kind kind_;
  Payload payload_{};
};

}  // namespace velmar::support
