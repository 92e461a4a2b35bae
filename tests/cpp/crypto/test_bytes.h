// Byte helpers shared by the crypto and key-tree tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velquin_test {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Deterministic filler: byte i of a pattern seeded by `seed`.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The index key of every known-answer vector: bytes 0, 1, ..., 31.
inline void TestKey(uint8_t (&key)[32]) {
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
}

}  // namespace velquin_test
