/*
 * Resolves collisions by linear probing: a search starts at the key's home slot and walks on,
 * wrapping round, until it meets the key or a free slot. Insertion keeps free slots available by
 * growing first, and erasure closes the gap it makes, so no tombstones are needed. The key equal
 * to the free mark bypasses the array but still counts in size_.
 */
#include "backing_store/flat_values.h"

#include <algorithm>
#include <bit>

namespace velquin_encrypted_index::internal::backing_store {

size_t FlatValues::Home(uint64_t key) const {
  // Keys are mostly digests, but small ones (42, 0, 1, ...) must spread too.
  const unsigned bits = static_cast<unsigned>(std::countr_zero(slots_.size()));
  // Keeps the top bits of the product. With 16 slots the shift is 60, so key 1 goes to slot 9 and
  // key 2 to slot 3.
  return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
}

const std::string* FlatValues::Find(uint64_t key) const {
  if (key == kFree) return has_marker_ ? &marker_value_ : nullptr;
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key == key) return &slot.value;
    if (slot.key == kFree) return nullptr;
  }
}

std::string& FlatValues::operator[](uint64_t key) {
  if (key == kFree) {
    if (!has_marker_) {
      has_marker_ = true;
      ++size_;
    }
    return marker_value_;
  }
  // With 16 slots the eighth key fits (2 * 8 = 16) and the ninth doubles the table. This runs
  // before the search, so even an existing key can trigger it.
  if (2 * (size_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.key == key) return slot.value;
    if (slot.key == kFree) {
      slot.key = key;
      ++size_;
      return slot.value;
    }
  }
}

bool FlatValues::Erase(uint64_t key) {
  if (key == kFree) {
    if (!has_marker_) return false;
    has_marker_ = false;
    std::string().swap(marker_value_);
    --size_;
    return true;
  }
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  size_t hole = Home(key);
  while (slots_[hole].key != key) {
    if (slots_[hole].key == kFree) return false;
    hole = (hole + 1) & mask;
  }
  // Backward shift: move later members of the run into the hole whenever
  // their home lies at or before it, so no look-up meets a gap too early.
  for (size_t next = (hole + 1) & mask; slots_[next].key != kFree; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].key);
    // The second case is a run that wraps. With hole 15 and next 1, homes 14 and 15 may move, but
    // home 0 must stay.
    const bool reachable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (reachable) {
      slots_[hole] = std::move(slots_[next]);
      hole = next;
    }
  }
  slots_[hole].key = kFree;
  // A moved-from string has unspecified contents, and operator[] hands out a reused slot's value
  // as it is.
  std::string().swap(slots_[hole].value);
  --size_;
  return true;
}

std::vector<uint64_t> FlatValues::Keys() const {
  std::vector<uint64_t> keys;
  keys.reserve(size_);
  for (const Slot& slot : slots_) {
    if (slot.key != kFree) keys.push_back(slot.key);
  }
  if (has_marker_) keys.push_back(kFree);
  return keys;
}

void FlatValues::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(std::max<size_t>(16, 2 * old.size()));
  const size_t mask = slots_.size() - 1;
  for (Slot& slot : old) {
    if (slot.key == kFree) continue;
    size_t i = Home(slot.key);
    while (slots_[i].key != kFree) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }
}

}  // namespace velquin_encrypted_index::internal::backing_store
