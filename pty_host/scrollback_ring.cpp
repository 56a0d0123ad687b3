#include "pty_host/scrollback_ring.hpp"

namespace vz::pty_host {

std::size_t CompactRow::columns() const {
  std::size_t total = 0;
  for (const PenRun& run : runs) total += run.columns;
  return total;
}

void ScrollbackRing::push(CompactRow row) {
  row.text.shrink_to_fit();
  row.runs.shrink_to_fit();
  rows_.push_back(std::move(row));
  while (rows_.size() > capacity_) rows_.pop_front();
}

bool ScrollbackRing::pop_newest(CompactRow& row) {
  if (rows_.empty()) return false;
  row = std::move(rows_.back());
  rows_.pop_back();
  return true;
}

std::size_t ScrollbackRing::heap_bytes() const {
  std::size_t total = 0;
  for (const CompactRow& row : rows_) total += row.text.capacity() + row.runs.capacity() * sizeof(PenRun);
  return total;
}

}  // namespace vz::pty_host
