#pragma once
// The order of a local folder listing: folders first, then files, each group by the
// lower-cased name compared byte by byte; equal keys keep the listing's order.

#include <vector>

#include "remote_control/file_message.hpp"

namespace velmar::services {

// True when a sorts strictly before b.
bool directory_entry_order(const remote_control::FileEntryView& a, const remote_control::FileEntryView& b);
// A stable sort under directory_entry_order.
void sort_directory_entries(std::vector<remote_control::FileEntryView>& entries);

}  // namespace velmar::services
