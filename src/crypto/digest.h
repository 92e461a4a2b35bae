// Digests: SHA3-256 (FIPS 202) in the forms the core calls, HMAC-SHA3-256, the
// rule that cuts a 64-bit store key from a digest, and the store keys of item
// ids. Stored keys of existing indexes depend on every bit of these.
//
// All functions are pure and reentrant; the 32-byte forms keep their whole
// sponge on the stack and are meant to be called from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquin_encrypted_index {

inline constexpr size_t kSha3_256Rate = 136;  // bytes absorbed per permutation
inline constexpr size_t kDigestSize = 32;

// One permutation step of the sponge: XORs the 200-byte absorb buffer into the
// 25 state lanes, applies the 24 rounds of Keccak-f[1600], clears the buffer
// and sets the position to 0.
void KeccakF1600(uint64_t (&state)[25], uint8_t (&buffer)[200], size_t& position);

// The 24 rounds of Keccak-f[1600] on the lanes alone.
void KeccakPermute(uint64_t (&lanes)[25]);

// Four independent Keccak-f[1600] permutations: lanes[i][k] is lane i of
// state k. Side by side in vector registers where the processor allows.
void KeccakPermute4(uint64_t (&lanes)[25][4]);

// SHA3-256 of any byte string (size may be 0; data may then be null).
void Sha3_256(const uint8_t* data, size_t size, uint8_t (&digest)[32]);

// SHA3-256 of exactly 32 bytes. `input` and `digest` may be the same array.
void Sha3_256Block32(const uint8_t (&input)[32], uint8_t (&digest)[32]);

// The store key (below) of SHA3-256 of exactly 32 bytes.
uint64_t Sha3_256Block32ToU64(const uint8_t (&input)[32]);

// The 32-byte forms on input already held as four little-endian lanes (bytes
// 8i .. 8i + 7 in lane i), as the key tree keeps its states. `input` and
// `digest` may be the same array.
void Sha3_256Lanes32(const uint64_t (&input)[4], uint64_t (&digest)[4]);
uint64_t Sha3_256Lanes32ToU64(const uint64_t (&input)[4]);

// The lane forms of four inputs at once: digests[k] and keys[k] of inputs[k].
// `inputs` and `digests` may be the same array.
void Sha3_256Lanes32x4(const uint64_t (&inputs)[4][4], uint64_t (&digests)[4][4]);
void Sha3_256Lanes32ToU64x4(const uint64_t (&inputs)[4][4], uint64_t (&keys)[4]);

// The store key of SHA3-256 of any byte string.
uint64_t Sha3_256ToU64(const std::vector<uint8_t>& input);

// Store-key rule: the first 8 digest bytes read big-endian (byte 0 most
// significant). Also gives the index number from the hashed index name.
inline uint64_t DigestToU64(const uint8_t* digest) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

// HMAC-SHA3-256 (RFC 2104, block 136 bytes) of `message` under a 32-byte key.
// Throws std::runtime_error "Failed to compute HMAC hash" (logged at ERROR)
// when the library call fails; `digest` is then unspecified.
void HmacSha3_256(const uint8_t (&key)[32], const std::vector<uint8_t>& message,
                  uint8_t (&digest)[32]);

// One store key per id, in order: Sha3_256ToU64(key bytes || id bytes), with no
// separator, length or terminator. An empty list gives an empty list.
std::vector<uint64_t> HashIdsToKeys(const std::vector<std::string>& ids,
                                    const uint8_t (&key)[32]);
// The same for ids held elsewhere.
std::vector<uint64_t> HashIdViewsToKeys(std::span<const std::string_view> ids,
                                        const uint8_t (&key)[32]);
// The key HashIdsToKeys gives one id.
uint64_t HashIdToKey(std::string_view id, const uint8_t (&key)[32]);

}  // namespace velquin_encrypted_index
