/*
 * Keeps a bounded history of terminal rows, each packed as one byte string inside larger heap
 * blocks. A circular index of entries records where each row lies, so a push writes at the end of
 * the newest block and, once the ring is at capacity, first drops the oldest row. Blocks leave
 * from the front as their rows are dropped and from the back as rows are popped, and one of the
 * usual size is held back for reuse. Reads either unpack an owned copy or hand out a view into the
 * block.
 */
#include "pty_host/screen/scrollback_ring.hpp"

#include <algorithm>
#include <cstring>

namespace vz::pty_host {
namespace {

// Text length is not stored: it is what remains of the entry's size after the count and runs.
std::size_t packed_size(std::span<const PenRun> runs, std::string_view text) {
  return sizeof(std::uint16_t) + runs.size() * sizeof(PenRun) + text.size();
}

void pack(std::span<const PenRun> runs, std::string_view text, char* out) {
  const auto count = static_cast<std::uint16_t>(runs.size());
  std::memcpy(out, &count, sizeof count);
  if (!runs.empty()) std::memcpy(out + sizeof count, runs.data(), runs.size() * sizeof(PenRun));
  if (!text.empty()) std::memcpy(out + sizeof count + runs.size() * sizeof(PenRun), text.data(), text.size());
}

RowView view_of(std::string_view packed) {
  std::uint16_t count = 0;
  std::memcpy(&count, packed.data(), sizeof count);
  RowView view;
  view.run_bytes = reinterpret_cast<const std::uint8_t*>(packed.data()) + sizeof count;
  view.run_count = count;
  const std::size_t text_at = sizeof count + count * sizeof(PenRun);
  view.text = packed.substr(text_at);
  return view;
}

CompactRow unpack(std::string_view packed) {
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

// Copied out because packed runs follow a two-byte count at arbitrary offsets and may be
// misaligned.
PenRun RowView::run(std::size_t index) const {
  PenRun out;
  std::memcpy(&out, run_bytes + index * sizeof(PenRun), sizeof out);
  return out;
}

// Borrows from the row, which must outlive the view unchanged.
RowView RowView::of(const CompactRow& row) {
  return RowView{reinterpret_cast<const std::uint8_t*>(row.runs.data()), row.runs.size(), row.text};
}

void ScrollbackRing::push(CompactRow row) { push(row.runs, row.text); }

void ScrollbackRing::push(std::span<const PenRun> runs, std::string_view text) {
  if (capacity_ == 0) return;
  pack(runs, text, room_for_row(packed_size(runs, text)));
}

// The caller must write the size bytes of text at the returned pointer; the row already counts as
// stored.
char* ScrollbackRing::push_text(const PenRun& run, std::size_t size) {
  char* out = push_room(1, size);
  std::memcpy(out, &run, sizeof run);
  return out + sizeof run;
}

char* ScrollbackRing::push_room(std::size_t runs, std::size_t size) {
  const std::size_t bytes = runs * sizeof(PenRun) + size;
  // With no capacity the caller still gets writable scratch memory, and no row is stored.
  if (capacity_ == 0) {
    spare_text_.resize(bytes);
    return spare_text_.data();
  }
  const auto count = static_cast<std::uint16_t>(runs);
  char* out = room_for_row(sizeof count + bytes);
  std::memcpy(out, &count, sizeof count);
  return out + sizeof count;
}

// Needs a nonzero capacity, which both push paths check first; otherwise it would drop from an
// empty ring.
char* ScrollbackRing::room_for_row(std::size_t size) {
  if (count_ == capacity_) drop_oldest();
  if (count_ == entries_.size()) {
    // Grown in place: the ring is unwrapped first.
    std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end());
    head_ = 0;
    // With a capacity of 100 the index grows to 64 slots, then to 100.
    entries_.resize(std::min(capacity_, std::max<std::size_t>(64, entries_.size() * 2)));
  }
  std::size_t at = head_ + count_;
  // One subtraction is enough: head 60 plus count 10 in 64 slots gives slot 6.
  if (at >= entries_.size()) at -= entries_.size();
  Entry& slot = entries_[at];
  char* out = room_for(size, slot);
  ++count_;
  return out;
}

char* ScrollbackRing::room_for(std::size_t size, Entry& entry) {
  // A row never spans two blocks, so a tail too short for it stays unused.
  if (block_count_ == 0 || blocks_.back().size - blocks_.back().used < size) {
    Block block;
    if (spare_.bytes != nullptr && spare_.size >= size) {
      block = std::move(spare_);
      spare_ = Block{};
    } else {
      block.size = std::max(kBlockBytes, size);
      block.bytes = std::make_unique_for_overwrite<char[]>(block.size);
    }
    block.used = 0;
    block.rows = 0;
    blocks_.push_back(std::move(block));
    ++block_count_;
  }
  Block& block = blocks_.back();
  // Block numbers keep counting as front blocks go, so older entries stay valid: with first_block_
  // 5 and three blocks, the newest is 7.
  entry.block = static_cast<std::uint32_t>(first_block_ + block_count_ - 1);
  entry.offset = block.used;
  entry.size = static_cast<std::uint32_t>(size);
  block.used += size;
  ++block.rows;
  return block.bytes.get() + entry.offset;
}

void ScrollbackRing::release(Block& block) {
  // Only a block of the usual size is kept; one made for a large row goes.
  if (block.size == kBlockBytes && spare_.bytes == nullptr) spare_ = std::move(block);
  block = Block{};
}

void ScrollbackRing::drop_oldest() {
  const Entry& oldest = entries_[head_];
  const bool emptied = --block_of(oldest).rows == 0;
  if (++head_ == entries_.size()) head_ = 0;
  --count_;
  if (!emptied) return;
  // Every block but the newest is full: it is free once its rows have left.
  while (block_count_ > 1 && blocks_.front().rows == 0) {
    release(blocks_.front());
    blocks_.pop_front();
    --block_count_;
    ++first_block_;
  }
}

bool ScrollbackRing::pop_newest(CompactRow& row) {
  if (count_ == 0) return false;
  const Entry& newest = entry(count_ - 1);
  Block& block = block_of(newest);
  row = unpack(std::string_view(block.bytes.get() + newest.offset, newest.size));
  // The newest row is the last in its block, so rewinding to its offset frees exactly its bytes,
  // after the copy above.
  block.used = newest.offset;
  --block.rows;
  --count_;
  // The newest block may now hold nothing; an older one then takes rows
  // after its last again.
  if (block.rows == 0) {
    release(block);
    blocks_.pop_back();
    --block_count_;
  }
  return true;
}

void ScrollbackRing::clear() {
  while (!blocks_.empty()) {
    release(blocks_.front());
    blocks_.pop_front();
    ++first_block_;
  }
  block_count_ = 0;
  head_ = 0;
  count_ = 0;
}

CompactRow ScrollbackRing::at(std::size_t index) const {
  const Entry& row = entry(index);
  return unpack(std::string_view(block_of(row).bytes.get() + row.offset, row.size));
}

// The view points into the block, so it must not be used once its row is dropped, popped or
// cleared.
RowView ScrollbackRing::view(std::size_t index) const {
  const Entry& row = entry(index);
  return view_of(std::string_view(block_of(row).bytes.get() + row.offset, row.size));
}

std::size_t ScrollbackRing::heap_bytes() const {
  std::size_t total = spare_.size + entries_.capacity() * sizeof(Entry);
  // Counts whole blocks, including bytes no row occupies.
  for (const Block& block : blocks_) total += block.size;
  return total;
}

}  // namespace vz::pty_host
