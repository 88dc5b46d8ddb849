/*
 * Describes displays as plain values and declares the one validator that applies the limits below
 * to them. A list goes in together with the id of the current display, and either a topology or
 * the first error found comes out.
 */
#pragma once
// A host's displays as one list, and the rules every display list must pass wherever it is
// read: the capturer's, a session's announcement, the controller's copy.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmar::domain {

struct RemoteDisplayDescriptor {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  friend bool operator==(const RemoteDisplayDescriptor&, const RemoteDisplayDescriptor&) = default;
};

// Inclusive limits: a list of 16 displays, a name of 128 bytes and a side of 32768 are still
// accepted.
inline constexpr std::size_t kMaxDisplays = 16;
inline constexpr std::size_t kMaxMonitorNameBytes = 128;
inline constexpr std::uint32_t kMaxDisplaySide = 32768;

// The kinds from NoDisplays to CurrentDisplayMissing concern the list itself and are raised by
// validate_display_descriptors; the others concern the frame that carries it.
class DisplayInfoError {
 public:
  enum class Kind {
    SessionIdEmpty,
    SessionIdTooLong,
    GrantVersionZero,
    RevisionZero,
    NoDisplays,
    TooManyDisplays,
    DuplicateId,
    NameEmpty,
    NameTooLong,
    InvalidSize,
    InvalidPrimaryCount,
    CurrentDisplayMissing,
    SessionMismatch,
    GrantVersionMismatch,
    RevisionNotIncreasing,
  };
  // Numbers a kind doesn't use stay 0. Equality compares all three, so an expected error must be
  // built with the same numbers as the actual one.
  explicit DisplayInfoError(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0)
      : kind_(kind), a_(a), b_(b), c_(c) {}
  Kind kind() const { return kind_; }
  // The carried values in the order of the display text.
  std::uint64_t first() const { return a_; }
  std::uint64_t second() const { return b_; }
  std::uint64_t third() const { return c_; }
  friend bool operator==(const DisplayInfoError&, const DisplayInfoError&) = default;

 private:
  Kind kind_;
  std::uint64_t a_, b_, c_;
};
std::string display_message(const DisplayInfoError& e);
std::string diagnostic_form(const DisplayInfoError& e);

// A plain aggregate that enforces nothing itself: a default one has no displays and would fail
// validation with NoDisplays. Use build_display_topology to get one that meets the rules.
struct DisplayTopology {
  std::uint32_t current_display_id = 0;
  std::vector<RemoteDisplayDescriptor> displays;
  friend bool operator==(const DisplayTopology&, const DisplayTopology&) = default;
};
// DisplayTopology { current_display_id: 0, displays: [RemoteDisplayDescriptor { id: 0, ... }] }
std::string log_form(const DisplayTopology& topology);

std::expected<void, DisplayInfoError> validate_display_descriptors(
    std::uint32_t current_display_id, const std::vector<RemoteDisplayDescriptor>& displays);
std::expected<DisplayTopology, DisplayInfoError> build_display_topology(std::uint32_t current_display_id,
                                                                        std::vector<RemoteDisplayDescriptor> displays);

}  // namespace velmar::domain
