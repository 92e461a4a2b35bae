#include "crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {
namespace {

// Iota constants in round order, XORed into lane 0 only. The permutation takes them in pairs, from
// the A lanes to the E lanes and back, so the count must stay even for the result to end in the A
// lanes. In the four-state version each scalar constant is spread over the whole vector by the
// vector extension.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Works for unaligned pointers and on hosts of either byte order, because it goes byte by byte.
inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  // Starting at byte 7 leaves p[0] in the lowest bits: the bytes 01 02 00 00 00 00 00 00 give
  // 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void StoreLE64(uint64_t v, uint8_t* p) {
  // The cast keeps only the low 8 bits of each shifted value, so this is the exact inverse of
  // LoadLE64.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Big-endian reading of the first 8 digest bytes, which are lane 0 in
// little-endian order.
inline uint64_t Lane0ToStoreKey(uint64_t lane0) {
  // The net effect is a byte swap: lane 0x0807060504030201 is stored as 01 02 .. 08 and read back
  // as 0x0102030405060708. Going through the bytes keeps DigestToU64 the single place that defines
  // the key rule.
  uint8_t bytes[8];
  StoreLE64(lane0, bytes);
  return DigestToU64(bytes);
}

// The state of a single-block SHA3-256 whose 32 message bytes are `input`:
// the domain suffix 0x06 right after them and 0x80 in byte 135.
inline void PadBlock32(const uint64_t (&input)[4], uint64_t (&lanes)[25]) {
  // Every one of the 25 lanes is assigned here, so callers may pass an uninitialised array.
  lanes[0] = input[0];
  lanes[1] = input[1];
  lanes[2] = input[2];
  lanes[3] = input[3];
  // Lane 4 covers bytes 32 to 39, so its lowest byte is byte 32, the first one after the message.
  lanes[4] = 0x06;
  for (int i = 5; i < 25; ++i) lanes[i] = 0;
  // Byte 135 is 8 * 16 + 7, the top byte of lane 16. This must follow the zeroing loop, which
  // would otherwise erase it. Lanes 17 to 24 are the capacity and stay zero.
  lanes[16] = 0x80ULL << 56;
}

}  // namespace

// One round from the lanes A.. into the lanes E..: theta, then rho and pi
// (lane (x, y) moves to (y, 2x + 3y)), chi and iota, one output row at a time.
// Lane names: the first letter is the row y (b g k m s), the second the column
// x (a e i o u). Written out so the lanes stay in registers at any -O level.
#define VELQUIN_KECCAK_ROUND(A, E, rc, ROTL)                                        \
  do {                                                                              \
    const auto ca = A##ba ^ A##ga ^ A##ka ^ A##ma ^ A##sa;                          \
    const auto ce = A##be ^ A##ge ^ A##ke ^ A##me ^ A##se;                          \
    const auto ci = A##bi ^ A##gi ^ A##ki ^ A##mi ^ A##si;                          \
    const auto co = A##bo ^ A##go ^ A##ko ^ A##mo ^ A##so;                          \
    const auto cu = A##bu ^ A##gu ^ A##ku ^ A##mu ^ A##su;                          \
    const auto da = cu ^ ROTL(ce, 1);                                               \
    const auto de = ca ^ ROTL(ci, 1);                                               \
    const auto di = ce ^ ROTL(co, 1);                                               \
    const auto d_o = ci ^ ROTL(cu, 1);                                              \
    const auto du = co ^ ROTL(ca, 1);                                               \
    decltype(A##ba) b0, b1, b2, b3, b4;                                             \
    b0 = A##ba ^ da;                                                                \
    b1 = ROTL(A##ge ^ de, 44);                                                      \
    b2 = ROTL(A##ki ^ di, 43);                                                      \
    b3 = ROTL(A##mo ^ d_o, 21);                                                     \
    b4 = ROTL(A##su ^ du, 14);                                                      \
    E##ba = b0 ^ (~b1 & b2) ^ (rc);                                                 \
    E##be = b1 ^ (~b2 & b3);                                                        \
    E##bi = b2 ^ (~b3 & b4);                                                        \
    E##bo = b3 ^ (~b4 & b0);                                                        \
    E##bu = b4 ^ (~b0 & b1);                                                        \
    b0 = ROTL(A##bo ^ d_o, 28);                                                     \
    b1 = ROTL(A##gu ^ du, 20);                                                      \
    b2 = ROTL(A##ka ^ da, 3);                                                       \
    b3 = ROTL(A##me ^ de, 45);                                                      \
    b4 = ROTL(A##si ^ di, 61);                                                      \
    E##ga = b0 ^ (~b1 & b2);                                                        \
    E##ge = b1 ^ (~b2 & b3);                                                        \
    E##gi = b2 ^ (~b3 & b4);                                                        \
    E##go = b3 ^ (~b4 & b0);                                                        \
    E##gu = b4 ^ (~b0 & b1);                                                        \
    b0 = ROTL(A##be ^ de, 1);                                                       \
    b1 = ROTL(A##gi ^ di, 6);                                                       \
    b2 = ROTL(A##ko ^ d_o, 25);                                                     \
    b3 = ROTL(A##mu ^ du, 8);                                                       \
    b4 = ROTL(A##sa ^ da, 18);                                                      \
    E##ka = b0 ^ (~b1 & b2);                                                        \
    E##ke = b1 ^ (~b2 & b3);                                                        \
    E##ki = b2 ^ (~b3 & b4);                                                        \
    E##ko = b3 ^ (~b4 & b0);                                                        \
    E##ku = b4 ^ (~b0 & b1);                                                        \
    b0 = ROTL(A##bu ^ du, 27);                                                      \
    b1 = ROTL(A##ga ^ da, 36);                                                      \
    b2 = ROTL(A##ke ^ de, 10);                                                      \
    b3 = ROTL(A##mi ^ di, 15);                                                      \
    b4 = ROTL(A##so ^ d_o, 56);                                                     \
    E##ma = b0 ^ (~b1 & b2);                                                        \
    E##me = b1 ^ (~b2 & b3);                                                        \
    E##mi = b2 ^ (~b3 & b4);                                                        \
    E##mo = b3 ^ (~b4 & b0);                                                        \
    E##mu = b4 ^ (~b0 & b1);                                                        \
    b0 = ROTL(A##bi ^ di, 62);                                                      \
    b1 = ROTL(A##go ^ d_o, 55);                                                     \
    b2 = ROTL(A##ku ^ du, 39);                                                      \
    b3 = ROTL(A##ma ^ da, 41);                                                      \
    b4 = ROTL(A##se ^ de, 2);                                                       \
    E##sa = b0 ^ (~b1 & b2);                                                        \
    E##se = b1 ^ (~b2 & b3);                                                        \
    E##si = b2 ^ (~b3 & b4);                                                        \
    E##so = b3 ^ (~b4 & b0);                                                        \
    E##su = b4 ^ (~b0 & b1);                                                        \
  } while (0)

// The 24 rounds on the 25 lanes s[0] .. s[24] of type T, in place.
#define VELQUIN_KECCAK_PERMUTE(T, s, ROTL)                                          \
  do {                                                                              \
    T Aba = s[0], Abe = s[1], Abi = s[2], Abo = s[3], Abu = s[4];                   \
    T Aga = s[5], Age = s[6], Agi = s[7], Ago = s[8], Agu = s[9];                   \
    T Aka = s[10], Ake = s[11], Aki = s[12], Ako = s[13], Aku = s[14];              \
    T Ama = s[15], Ame = s[16], Ami = s[17], Amo = s[18], Amu = s[19];              \
    T Asa = s[20], Ase = s[21], Asi = s[22], Aso = s[23], Asu = s[24];              \
    T Eba, Ebe, Ebi, Ebo, Ebu, Ega, Ege, Egi, Ego, Egu, Eka, Eke, Eki, Eko, Eku;    \
    T Ema, Eme, Emi, Emo, Emu, Esa, Ese, Esi, Eso, Esu;                             \
    for (int round = 0; round < 24; round += 2) {                                   \
      VELQUIN_KECCAK_ROUND(A, E, kRoundConstants[round], ROTL);                     \
      VELQUIN_KECCAK_ROUND(E, A, kRoundConstants[round + 1], ROTL);                 \
    }                                                                               \
    s[0] = Aba, s[1] = Abe, s[2] = Abi, s[3] = Abo, s[4] = Abu;                     \
    s[5] = Aga, s[6] = Age, s[7] = Agi, s[8] = Ago, s[9] = Agu;                     \
    s[10] = Aka, s[11] = Ake, s[12] = Aki, s[13] = Ako, s[14] = Aku;                \
    s[15] = Ama, s[16] = Ame, s[17] = Ami, s[18] = Amo, s[19] = Amu;                \
    s[20] = Asa, s[21] = Ase, s[22] = Asi, s[23] = Aso, s[24] = Asu;                \
  } while (0)

// chi is an and-not per lane; where the processor has one instruction for it
// (BMI1) a clone that uses it is picked when the program loads. Not under
// ThreadSanitizer, whose instrumented resolver would run before it starts.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("bmi", "default")))
#endif
void KeccakPermute(uint64_t (&s)[25]) { VELQUIN_KECCAK_PERMUTE(uint64_t, s, std::rotl); }

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Four states side by side: one 64-bit lane of each state per 256-bit value.
typedef uint64_t Lanes4 __attribute__((vector_size(32)));

// Stands in for std::rotl, which does not accept vector types. The count n must lie between 1 and
// 63, since a count of 0 would shift right by the full 64 bits; the rounds use counts from 1 to
// 62.
#define VELQUIN_ROTL4(v, n) (((v) << (n)) | ((v) >> (64 - (n))))

// Must run only after CpuHasAvx2 has returned true, because the function is compiled with AVX2
// instructions whatever the flags of the rest of the build.
__attribute__((target("avx2"))) void KeccakPermute4Avx2(uint64_t (&s)[25][4]) {
  Lanes4 st[25];
  // Row s[i] holds lane i of the four states in 32 consecutive bytes, which is exactly one Lanes4,
  // so a plain copy of 800 bytes gives the right layout. Copying also avoids demanding 32-byte
  // alignment from the caller's array.
  std::memcpy(st, s, sizeof(st));
  VELQUIN_KECCAK_PERMUTE(Lanes4, st, VELQUIN_ROTL4);
  std::memcpy(s, st, sizeof(st));
}

#undef VELQUIN_ROTL4

bool CpuHasAvx2() {
  // The local static is initialised once, even when several threads arrive together, so later
  // calls only read the stored answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace
#endif

#undef VELQUIN_KECCAK_PERMUTE
#undef VELQUIN_KECCAK_ROUND

// All 200 buffer bytes are XORed in, including the 64 beyond the SHA3-256 rate. A caller that
// wants SHA3-256 must leave those at zero, as Sha3_256 does by never writing past byte 135.
void KeccakF1600(uint64_t (&state)[25], uint8_t (&buffer)[200], size_t& position) {
  for (int i = 0; i < 25; ++i) state[i] ^= LoadLE64(buffer + 8 * i);
  KeccakPermute(state);
  // The next block is XORed into the buffer rather than copied, so leftovers from this block would
  // corrupt it.
  std::memset(buffer, 0, sizeof(buffer));
  position = 0;
}

// Absorbs the message in pieces of at most 136 bytes, pads, permutes once more and squeezes the
// digest. A message of 300 bytes is taken as 136, 136 and 28 bytes, giving two permutations in the
// loop and a third after the padding. With size 0 the loop is skipped and data is never read.
void Sha3_256(const uint8_t* data, size_t size, uint8_t (&digest)[32]) {
  uint64_t state[25] = {};
  uint8_t buffer[200] = {};
  size_t position = 0;
  while (size > 0) {
    // The position is below the rate whenever this line runs, so the subtraction cannot wrap and
    // at least one byte is taken, which guarantees that the loop ends.
    const size_t take = std::min(size, kSha3_256Rate - position);
    for (size_t i = 0; i < take; ++i) buffer[position + i] ^= data[i];
    position += take;
    data += take;
    size -= take;
    // Permuting as soon as the block is full leaves the position between 0 and 135 after the loop,
    // so there is always room for the suffix. A message of exactly 136 bytes therefore gets a
    // second block that holds only padding.
    if (position == kSha3_256Rate) KeccakF1600(state, buffer, position);
  }
  // XOR matters when 135 bytes are pending: the suffix and the final bit then share byte 135,
  // which becomes 0x86. Plain assignment would lose one of them.
  buffer[position] ^= 0x06;
  buffer[kSha3_256Rate - 1] ^= 0x80;
  KeccakF1600(state, buffer, position);
  // The digest is 32 bytes, less than the rate, so the first four lanes suffice and no further
  // squeezing permutation is needed.
  for (int i = 0; i < 4; ++i) StoreLE64(state[i], digest + 8 * i);
}

// The input is copied into a local state before the digest is written, which is what lets both
// arguments be the same array.
void Sha3_256Lanes32(const uint64_t (&input)[4], uint64_t (&digest)[4]) {
  uint64_t lanes[25];
  PadBlock32(input, lanes);
  KeccakPermute(lanes);
  for (int i = 0; i < 4; ++i) digest[i] = lanes[i];
}

// Takes the key from lane 0 alone and skips writing out the other 24 lanes. The result equals
// DigestToU64 applied to the full digest.
uint64_t Sha3_256Lanes32ToU64(const uint64_t (&input)[4]) {
  uint64_t lanes[25];
  PadBlock32(input, lanes);
  KeccakPermute(lanes);
  return Lane0ToStoreKey(lanes[0]);
}

void KeccakPermute4(uint64_t (&lanes)[25][4]) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The check is made on each call and costs one read of a cached flag. Both branches give
  // identical lanes, so the choice affects speed only.
  if (CpuHasAvx2()) {
    KeccakPermute4Avx2(lanes);
    return;
  }
#endif
  // The lanes of one state lie four words apart, so each state is gathered into a contiguous
  // array, permuted by the scalar code and scattered back to the same column.
  for (int k = 0; k < 4; ++k) {
    uint64_t one[25];
    for (int i = 0; i < 25; ++i) one[i] = lanes[i][k];
    KeccakPermute(one);
    for (int i = 0; i < 25; ++i) lanes[i][k] = one[i];
  }
}

namespace {

// Four single-block SHA3-256 states of 32-byte inputs, permuted.
void Sha3_256Block32x4(const uint64_t (&inputs)[4][4], uint64_t (&lanes)[25][4]) {
  // PadBlock32 needs 25 contiguous lanes, so each state is built in a temporary and then spread
  // into column k of the interleaved array.
  for (int k = 0; k < 4; ++k) {
    uint64_t one[25];
    PadBlock32(inputs[k], one);
    for (int i = 0; i < 25; ++i) lanes[i][k] = one[i];
  }
  KeccakPermute4(lanes);
}

}  // namespace

// All four inputs are absorbed into local lanes before any digest is stored, so writing digests[0]
// cannot disturb inputs[1] when the arrays are the same.
void Sha3_256Lanes32x4(const uint64_t (&inputs)[4][4], uint64_t (&digests)[4][4]) {
  uint64_t lanes[25][4];
  Sha3_256Block32x4(inputs, lanes);
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 4; ++i) digests[k][i] = lanes[i][k];
  }
}

void Sha3_256Lanes32ToU64x4(const uint64_t (&inputs)[4][4], uint64_t (&keys)[4]) {
  uint64_t lanes[25][4];
  Sha3_256Block32x4(inputs, lanes);
  // Row 0 holds lane 0 of the four states side by side, and a key needs nothing beyond that row.
  for (int k = 0; k < 4; ++k) keys[k] = Lane0ToStoreKey(lanes[0][k]);
}

void Sha3_256Block32(const uint8_t (&input)[32], uint8_t (&digest)[32]) {
  uint64_t lanes[4];
  for (int i = 0; i < 4; ++i) lanes[i] = LoadLE64(input + 8 * i);
  // Uses the permitted aliasing of Sha3_256Lanes32: the message lanes are overwritten by the
  // digest lanes.
  Sha3_256Lanes32(lanes, lanes);
  for (int i = 0; i < 4; ++i) StoreLE64(lanes[i], digest + 8 * i);
}

// Same loading as Sha3_256Block32, but the digest bytes are never written out because the key
// depends on lane 0 only.
uint64_t Sha3_256Block32ToU64(const uint8_t (&input)[32]) {
  uint64_t lanes[4];
  for (int i = 0; i < 4; ++i) lanes[i] = LoadLE64(input + 8 * i);
  return Sha3_256Lanes32ToU64(lanes);
}

// An empty vector is fine here: its data pointer may be null, and Sha3_256 does not read it when
// the size is 0.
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
  // Success needs both a non-null result and a length of 32, so a digest of another size is
  // treated as a failure too. The error is logged before the throw, so it is recorded even if a
  // caller swallows the exception.
  if (HMAC(EVP_sha3_256(), key, sizeof(key), data, message.size(), digest, &length) == nullptr ||
      length != kDigestSize) {
    const std::string text = "Failed to compute HMAC hash";
    velquin::CoreLogger()->error(text);
    throw std::runtime_error(text);
  }
}

namespace {

template <typename Ids>
std::vector<uint64_t> KeysOfIds(const Ids& ids, const uint8_t (&key)[32]) {
  // key || id fits one block with its padding when id is under 104 bytes
  // (almost always): four such ids are hashed side by side, longer ones alone.
  // A thread is worth waking for a few thousand ids.
  constexpr size_t kOneBlock = kSha3_256Rate - 32;
  const int64_t groups = static_cast<int64_t>((ids.size() + 3) / 4);
  std::vector<uint64_t> keys(ids.size());
  const int team = velquin::TeamSize(ids.size(), 4096);
  velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
  {
#pragma omp for schedule(dynamic, 16) nowait
    for (int64_t g = 0; g < groups; ++g) {
      const size_t first = 4 * static_cast<size_t>(g);
      const size_t count = std::min<size_t>(4, ids.size() - first);
      uint64_t lanes[25][4] = {};
      for (size_t k = 0; k < count; ++k) {
        const std::string_view id = ids[first + k];
        if (id.size() >= kOneBlock) continue;
        uint8_t block[kSha3_256Rate] = {};
        std::memcpy(block, key, sizeof(key));
        if (!id.empty()) std::memcpy(block + sizeof(key), id.data(), id.size());
        block[sizeof(key) + id.size()] ^= 0x06;
        block[kSha3_256Rate - 1] ^= 0x80;
        for (size_t i = 0; i < kSha3_256Rate / 8; ++i) lanes[i][k] = LoadLE64(block + 8 * i);
      }
      KeccakPermute4(lanes);
      for (size_t k = 0; k < count; ++k) {
        const std::string_view id = ids[first + k];
        if (id.size() < kOneBlock) {
          keys[first + k] = Lane0ToStoreKey(lanes[0][k]);
        } else {
          std::vector<uint8_t> message(key, key + sizeof(key));
          message.insert(message.end(), id.begin(), id.end());
          keys[first + k] = Sha3_256ToU64(message);
        }
      }
    }
    join.Arrive();
  }
  return keys;
}

}  // namespace

std::vector<uint64_t> HashIdsToKeys(const std::vector<std::string>& ids,
                                    const uint8_t (&key)[32]) {
  return KeysOfIds(ids, key);
}

std::vector<uint64_t> HashIdViewsToKeys(std::span<const std::string_view> ids,
                                        const uint8_t (&key)[32]) {
  return KeysOfIds(ids, key);
}

// Hashes the joined bytes with the general sponge instead of the four-state path, since a single
// id would leave three columns idle.
uint64_t HashIdToKey(std::string_view id, const uint8_t (&key)[32]) {
  std::vector<uint8_t> input(key, key + sizeof(key));
  input.insert(input.end(), id.begin(), id.end());
  return Sha3_256ToU64(input);
}

}  // namespace velquin_encrypted_index
