/*
 * Gives a folder listing its order in two forms: a pairwise comparison that lower-cases both names
 * on each call, and a whole-list sort that works on indices with keys made beforehand. Both spell
 * out the same rule separately, so a change to one has to be made in the other too.
 */
#include "services/local_listing_order.hpp"

#include <algorithm>
#include <string>

#include "support/unicode_case.hpp"

namespace velmar::services {

using remote_control::FileEntryType;
using remote_control::FileEntryView;

namespace {
int group(const FileEntryView& e) { return e.entry_type == FileEntryType::Folder ? 0 : 1; }
}  // namespace

bool directory_entry_order(const FileEntryView& a, const FileEntryView& b) {
  if (group(a) != group(b)) return group(a) < group(b);
  return support::unicode_lower(a.name) < support::unicode_lower(b.name);
}

void sort_directory_entries(std::vector<FileEntryView>& entries) {
  // Lower-case each name once, not per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(support::unicode_lower(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only index numbers move here, so keys[x] and entries[x] keep belonging together. The files b,
  // A, a have the keys b, a, a and give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (group(entries[x]) != group(entries[y])) return group(entries[x]) < group(entries[y]);
    return keys[x].first < keys[y].first;
  });
  std::vector<FileEntryView> sorted;
  sorted.reserve(entries.size());
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace velmar::services
