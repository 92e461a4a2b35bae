#include "crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <bit>
#include <cstring>
#include <stdexcept>

#include "foundation/logger.h"

namespace velquin_encrypted_index {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offset of lane x + 5y.
constexpr int kRho[25] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void StoreLE64(uint64_t v, uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Big-endian reading of the first 8 digest bytes, which are lane 0 in
// little-endian order.
inline uint64_t Lane0ToStoreKey(uint64_t lane0) {
  uint8_t bytes[8];
  StoreLE64(lane0, bytes);
  return DigestToU64(bytes);
}

// The state of a single-block SHA3-256 whose 32 message bytes are `input`:
// the domain suffix 0x06 right after them and 0x80 in byte 135.
inline void PadBlock32(const uint64_t (&input)[4], uint64_t (&lanes)[25]) {
  lanes[0] = input[0];
  lanes[1] = input[1];
  lanes[2] = input[2];
  lanes[3] = input[3];
  lanes[4] = 0x06;
  for (int i = 5; i < 25; ++i) lanes[i] = 0;
  lanes[16] = 0x80ULL << 56;
}

}  // namespace

void KeccakPermute(uint64_t (&a)[25]) {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
    uint64_t b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
#pragma GCC unroll 5
      for (int y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y], kRho[x + 5 * y]);
      }
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
      }
    }
    a[0] ^= kRoundConstants[round];
  }
}

void KeccakF1600(uint64_t (&state)[25], uint8_t (&buffer)[200], size_t& position) {
  for (int i = 0; i < 25; ++i) state[i] ^= LoadLE64(buffer + 8 * i);
  KeccakPermute(state);
  std::memset(buffer, 0, sizeof(buffer));
  position = 0;
}

void Sha3_256(const uint8_t* data, size_t size, uint8_t (&digest)[32]) {
  uint64_t state[25] = {};
  uint8_t buffer[200] = {};
  size_t position = 0;
  while (size > 0) {
    const size_t take = std::min(size, kSha3_256Rate - position);
    for (size_t i = 0; i < take; ++i) buffer[position + i] ^= data[i];
    position += take;
    data += take;
    size -= take;
    if (position == kSha3_256Rate) KeccakF1600(state, buffer, position);
  }
  buffer[position] ^= 0x06;
  buffer[kSha3_256Rate - 1] ^= 0x80;
  KeccakF1600(state, buffer, position);
  for (int i = 0; i < 4; ++i) StoreLE64(state[i], digest + 8 * i);
}

void Sha3_256Lanes32(const uint64_t (&input)[4], uint64_t (&digest)[4]) {
  uint64_t lanes[25];
  PadBlock32(input, lanes);
  KeccakPermute(lanes);
  for (int i = 0; i < 4; ++i) digest[i] = lanes[i];
}

uint64_t Sha3_256Lanes32ToU64(const uint64_t (&input)[4]) {
  uint64_t lanes[25];
  PadBlock32(input, lanes);
  KeccakPermute(lanes);
  return Lane0ToStoreKey(lanes[0]);
}

void Sha3_256Block32(const uint8_t (&input)[32], uint8_t (&digest)[32]) {
  uint64_t lanes[4];
  for (int i = 0; i < 4; ++i) lanes[i] = LoadLE64(input + 8 * i);
  Sha3_256Lanes32(lanes, lanes);
  for (int i = 0; i < 4; ++i) StoreLE64(lanes[i], digest + 8 * i);
}

uint64_t Sha3_256Block32ToU64(const uint8_t (&input)[32]) {
  uint64_t lanes[4];
  for (int i = 0; i < 4; ++i) lanes[i] = LoadLE64(input + 8 * i);
  return Sha3_256Lanes32ToU64(lanes);
}

uint64_t Sha3_256ToU64(const std::vector<uint8_t>& input) {
  uint8_t digest[32];
  Sha3_256(input.data(), input.size(), digest);
  return DigestToU64(digest);
}

void HmacSha3_256(const uint8_t (&key)[32], const std::vector<uint8_t>& message,
                  uint8_t (&digest)[32]) {
  static const uint8_t kNoBytes = 0;  // the library wants a pointer even for 0 bytes
  unsigned int length = 0;
  const uint8_t* data = message.empty() ? &kNoBytes : message.data();
  if (HMAC(EVP_sha3_256(), key, sizeof(key), data, message.size(), digest, &length) == nullptr ||
      length != kDigestSize) {
    const std::string text = "Failed to compute HMAC hash";
    velquin::CoreLogger()->error(text);
    throw std::runtime_error(text);
  }
}

std::vector<uint64_t> HashIdsToKeys(const std::vector<std::string>& ids,
                                    const uint8_t (&key)[32]) {
  std::vector<uint64_t> keys;
  keys.reserve(ids.size());
  std::vector<uint8_t> scratch(key, key + sizeof(key));
  for (const std::string& id : ids) {
    scratch.resize(sizeof(key));
    scratch.insert(scratch.end(), id.begin(), id.end());
    keys.push_back(Sha3_256ToU64(scratch));
  }
  return keys;
}

}  // namespace velquin_encrypted_index
