// FlatValues: byte values by 64-bit key in one open-addressing table, as the
// memory store keeps them. A look-up reads one slot of a flat array instead of
// following list nodes, and values of up to 15 bytes (index entries) sit in
// the slot itself.
//
// Pointers and views into values stay valid until the table is next changed.
// Not thread-safe (REQUIRES: external synchronization).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velquin_encrypted_index::internal::backing_store {

class FlatValues {
 public:
  FlatValues() = default;

  // The value of `key`, or null when absent.
  const std::string* Find(uint64_t key) const;
  // Asks the processor to bring the slot of `key` into cache, so that a batch
  // of look-ups waits on memory once, not once per key.
  void Prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(key)]);
  }
  // The value of `key`, inserted empty when absent.
  std::string& operator[](uint64_t key);
  // False when `key` was absent.
  bool Erase(uint64_t key);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Every key, in no fixed order.
  std::vector<uint64_t> Keys() const;

 private:
  // Marks a free slot; the one real key equal to it lives in `marker_value_`.
  static constexpr uint64_t kFree = 0x9e3779b97f4a7c15ULL;

  struct Slot {
    uint64_t key = kFree;
    std::string value;
  };

  size_t Home(uint64_t key) const;
  void Grow();

  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t size_ = 0;
  bool has_marker_ = false;
  std::string marker_value_;
};

}  // namespace velquin_encrypted_index::internal::backing_store
