/*
 * Keeps scrollback rows packed, each in a single string: a 16-bit run count, the runs as raw
 * bytes, then the text. Pushing packs a row, into the oldest row's buffer when the ring is full,
 * and reading goes through a view that finds the parts by offset. Copies own their data, while
 * views point into the ring.
 */
#include "pty_host/scrollback_ring.hpp"

#include <cstring>

namespace vz::pty_host {
namespace {

// Into `packed`, whose buffer (a full ring recycles its oldest row's) is
// reused when it holds the row and is not much larger; otherwise the row
// gets a buffer of its exact size, never one grown to double.
void pack(std::span<const PenRun> runs, std::string_view text, std::string& packed) {
  const auto count = static_cast<std::uint16_t>(runs.size());
  // For one run of 18 bytes and 120 characters the size is 140, and a recycled buffer is kept if
  // its capacity lies between 140 and 207 (140 + 35 + 32).
  const std::size_t size = sizeof count + runs.size() * sizeof(PenRun) + text.size();
  // Swapped out, not assigned: assigning an empty string keeps the buffer.
  if (packed.capacity() < size || packed.capacity() > size + size / 4 + 32) std::string().swap(packed);
  packed.resize(size);
  std::memcpy(packed.data(), &count, sizeof count);
  // An empty span may hold a null pointer, which memcpy does not allow even for a length of 0.
  if (!runs.empty()) std::memcpy(packed.data() + sizeof count, runs.data(), runs.size() * sizeof(PenRun));
  if (!text.empty()) std::memcpy(packed.data() + sizeof count + runs.size() * sizeof(PenRun), text.data(), text.size());
}

RowView view_of(const std::string& packed) {
  std::uint16_t count = 0;
  std::memcpy(&count, packed.data(), sizeof count);
  RowView view;
  view.run_bytes = reinterpret_cast<const std::uint8_t*>(packed.data()) + sizeof count;
  view.run_count = count;
  const std::size_t text_at = sizeof count + count * sizeof(PenRun);
  view.text = std::string_view(packed).substr(text_at);
  return view;
}

CompactRow unpack(const std::string& packed) {
  const RowView view = view_of(packed);
  CompactRow row;
  row.text = std::string(view.text);
  row.runs.reserve(view.run_count);
  for (std::size_t i = 0; i < view.run_count; ++i) row.runs.push_back(view.run(i));
  return row;
}

}  // namespace

std::size_t CompactRow::columns() const {
  std::size_t total = 0;
  for (const PenRun& run : runs) total += run.columns;
  return total;
}

PenRun RowView::run(std::size_t index) const {
  PenRun out;
  // Copied out rather than cast, because the bytes behind a 2-byte count need not be aligned for a
  // PenRun. The index is not checked.
  std::memcpy(&out, run_bytes + index * sizeof(PenRun), sizeof out);
  return out;
}

RowView RowView::of(const CompactRow& row) {
  return RowView{reinterpret_cast<const std::uint8_t*>(row.runs.data()), row.runs.size(), row.text};
}

void ScrollbackRing::push(CompactRow row) { push(row.runs, row.text); }

void ScrollbackRing::push(std::span<const PenRun> runs, std::string_view text) {
  // With a capacity of 0 the test below would hold for an empty ring and take the front of an
  // empty deque.
  if (capacity_ == 0) return;
  std::string packed;
  if (rows_.size() >= capacity_) {
    // The oldest row gives up its buffer before the new one is packed, so runs and text must not
    // point into that row.
    packed = std::move(rows_.front());
    rows_.pop_front();
  }
  pack(runs, text, packed);
  rows_.push_back(std::move(packed));
  while (rows_.size() > capacity_) rows_.pop_front();
}

bool ScrollbackRing::pop_newest(CompactRow& row) {
  if (rows_.empty()) return false;
  row = unpack(rows_.back());
  rows_.pop_back();
  return true;
}

CompactRow ScrollbackRing::at(std::size_t index) const { return unpack(rows_[index]); }

// Valid until the row is popped, recycled or cleared; the index is not checked.
RowView ScrollbackRing::view(std::size_t index) const { return view_of(rows_[index]); }

std::size_t ScrollbackRing::heap_bytes() const {
  std::size_t total = 0;
  for (const std::string& row : rows_) total += row.capacity() + sizeof row;
  return total;
}

}  // namespace vz::pty_host
