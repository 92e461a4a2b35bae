/*
 * Opens AES-256-GCM messages laid out as a 12-byte IV, the ciphertext and a 16-byte tag, using the
 * processor's AES and carry-less multiply instructions. The constructor expands the key and the
 * powers of the hash key once, and Open then only reads them. Decryption and GHASH run in the same
 * pass over the ciphertext, and the tag is compared at the end. The output is therefore already
 * written when the verdict is known, and must be discarded when Open returns false. On other
 * targets the same class is built as a stub, so callers should ask Available before constructing
 * one.
 */
#include "crypto/gcm_open.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Selects the intrinsics implementation; with 0 the stubs at the end are built instead.
#define VELQUIN_GCM_OPENER 1
#else
#define VELQUIN_GCM_OPENER 0
#endif

namespace velquin_encrypted_index {

#if VELQUIN_GCM_OPENER

// Enables the instructions per function, so the rest of the program needs no special compiler
// flags. Each helper that uses the intrinsics carries it, and the list must match what Available
// checks.
#define VELQUIN_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

// AES-256 has 14 rounds, plus one key that is XORed in before the first, hence 15 entries.
struct GcmOpener::Keys {
  __m128i round[15];
  __m128i h[4];  // H, H^2, H^3, H^4 in the byte-reflected form GHASH is computed in
};

namespace {

// AES-256 key schedule, two round keys per step.
VELQUIN_GCM_TARGET inline __m128i NextEvenKey(__m128i t1, __m128i assist) {
  // The top word of the assist value holds the rotated and substituted last word of the previous
  // key with the round constant mixed in; 0xff copies it to all four words.
  assist = _mm_shuffle_epi32(assist, 0xff);
  // Three shift-and-XOR steps turn the words w0, w1, w2, w3 into running XORs: w0, w0^w1, w0^w1^w2
  // and w0^w1^w2^w3.
  __m128i t4 = _mm_slli_si128(t1, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  return _mm_xor_si128(t1, assist);
}

VELQUIN_GCM_TARGET inline __m128i NextOddKey(__m128i t1, __m128i t3) {
  // Odd keys use the substituted word without rotation or round constant, which is word 2 of the
  // assist value, hence 0xaa where the even step has 0xff.
  const __m128i t2 = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(t1, 0x0), 0xaa);
  __m128i t4 = _mm_slli_si128(t3, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  return _mm_xor_si128(t3, t2);
}

// Works on t1, t3 and k of the enclosing function. The even key must come first because the odd
// key is derived from it. The round constant has to be a literal, since the instruction encodes it
// as an immediate.
#define VELQUIN_GCM_EXPAND(rcon, i)                                \
  t1 = NextEvenKey(t1, _mm_aeskeygenassist_si128(t3, rcon));       \
  k[i] = t1;                                                       \
  t3 = NextOddKey(t1, t3);                                         \
  k[i + 1] = t3;

VELQUIN_GCM_TARGET void ExpandKey(const uint8_t* key, __m128i* k) {
  __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i t3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  k[0] = t1;
  k[1] = t3;
  // Six steps fill entries 2 to 13, with the constant doubling each time. Entry 14 needs only the
  // even half of a seventh step.
  VELQUIN_GCM_EXPAND(0x01, 2)
  VELQUIN_GCM_EXPAND(0x02, 4)
  VELQUIN_GCM_EXPAND(0x04, 6)
  VELQUIN_GCM_EXPAND(0x08, 8)
  VELQUIN_GCM_EXPAND(0x10, 10)
  VELQUIN_GCM_EXPAND(0x20, 12)
  k[14] = NextEvenKey(t1, _mm_aeskeygenassist_si128(t3, 0x40));
}

#undef VELQUIN_GCM_EXPAND

VELQUIN_GCM_TARGET inline __m128i EncryptBlock(const __m128i* k, __m128i x) {
  x = _mm_xor_si128(x, k[0]);
  // Rounds 1 to 13 are full rounds; the last one omits the column mixing and so has its own
  // instruction.
  for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, k[r]);
  return _mm_aesenclast_si128(x, k[14]);
}

// Eight blocks side by side, so that the rounds' latencies overlap.
VELQUIN_GCM_TARGET inline void Encrypt8(const __m128i* k, __m128i (&x)[8]) {
  for (int b = 0; b < 8; ++b) x[b] = _mm_xor_si128(x[b], k[0]);
  for (int r = 1; r < 14; ++r) {
    for (int b = 0; b < 8; ++b) x[b] = _mm_aesenc_si128(x[b], k[r]);
  }
  for (int b = 0; b < 8; ++b) x[b] = _mm_aesenclast_si128(x[b], k[14]);
}

VELQUIN_GCM_TARGET inline __m128i ByteSwap(__m128i x) {
  // The arguments run from the highest byte down, so byte 0 of the result takes byte 15 of x. The
  // swap is its own inverse, which lets it serve for both loading blocks and writing out the tag.
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(x, reverse);
}

VELQUIN_GCM_TARGET inline __m128i LoadSwapped(const uint8_t* p) {
  return ByteSwap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A product in GF(2^128) before its reduction: lo, hi and the middle terms.
// Reduction is linear, so several products are added up and reduced once.
struct Wide {
  __m128i lo = _mm_setzero_si128();
  __m128i mid = _mm_setzero_si128();
  __m128i hi = _mm_setzero_si128();
};

VELQUIN_GCM_TARGET inline void MulAdd(__m128i a, __m128i b, Wide& w) {
  // The selectors pick 64-bit halves: 0x00 low by low, 0x11 high by high, and 0x10 and 0x01 the
  // two cross products, which both belong 64 bits up and can share one sum.
  w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
  w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
  w.mid = _mm_xor_si128(w.mid, _mm_clmulepi64_si128(a, b, 0x10));
  w.mid = _mm_xor_si128(w.mid, _mm_clmulepi64_si128(a, b, 0x01));
}

// The 256-bit product of reflected operands shifted left by one and reduced
// modulo x^128 + x^7 + x^2 + x + 1.
VELQUIN_GCM_TARGET inline __m128i Reduce(const Wide& w) {
  // The middle sum straddles the two halves: its low 64 bits go to the top of lo and its high 64
  // bits to the bottom of hi.
  __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
  __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
  // There is no 128-bit bit shift, so the top bit of each 32-bit word is saved and moved one word
  // up.
  __m128i carry_lo = _mm_srli_epi32(lo, 31);
  __m128i carry_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  // Carries bit 127 of lo into bit 0 of hi. It has to be taken before carry_lo is shifted, which
  // would push that word out.
  const __m128i across = _mm_srli_si128(carry_lo, 12);
  carry_hi = _mm_slli_si128(carry_hi, 4);
  carry_lo = _mm_slli_si128(carry_lo, 4);
  lo = _mm_or_si128(lo, carry_lo);
  hi = _mm_or_si128(hi, carry_hi);
  hi = _mm_or_si128(hi, across);
  // The left shifts 31, 30 and 25 are 32 minus 1, 2 and 7, matching the right shifts below;
  // together they fold lo into hi across word borders. The part that crosses is kept in b until
  // the second phase.
  __m128i a = _mm_slli_epi32(lo, 31);
  __m128i b = _mm_slli_epi32(lo, 30);
  __m128i c = _mm_slli_epi32(lo, 25);
  a = _mm_xor_si128(a, b);
  a = _mm_xor_si128(a, c);
  b = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i d = _mm_srli_epi32(lo, 1);
  __m128i e = _mm_srli_epi32(lo, 2);
  __m128i f = _mm_srli_epi32(lo, 7);
  d = _mm_xor_si128(d, e);
  d = _mm_xor_si128(d, f);
  d = _mm_xor_si128(d, b);
  lo = _mm_xor_si128(lo, d);
  return _mm_xor_si128(hi, lo);
}

VELQUIN_GCM_TARGET inline __m128i Multiply(__m128i a, __m128i b) {
  Wide w;
  MulAdd(a, b, w);
  return Reduce(w);
}

// GHASH under H, with the powers of H for four blocks at a time.
struct Ghash {
  // Borrowed, not owned: the key powers must outlive this object.
  const __m128i* h;
  __m128i x = _mm_setzero_si128();

  VELQUIN_GCM_TARGET void One(__m128i block) { x = Multiply(_mm_xor_si128(x, block), h[0]); }
  VELQUIN_GCM_TARGET void Four(__m128i b0, __m128i b1, __m128i b2, __m128i b3) {
    // Expands four chained steps into one sum, (x^b0)H^4 ^ b1 H^3 ^ b2 H^2 ^ b3 H, so the oldest
    // block takes the highest power, h[3], and one reduction serves all four.
    Wide w;
    MulAdd(_mm_xor_si128(x, b0), h[3], w);
    MulAdd(b1, h[2], w);
    MulAdd(b2, h[1], w);
    MulAdd(b3, h[0], w);
    x = Reduce(w);
  }
  // Whole blocks of `p`, then its tail padded with zeros.
  VELQUIN_GCM_TARGET void Bytes(const uint8_t* p, size_t size) {
    // For 100 bytes this makes one call of Four, two of One and a padded tail of 4 bytes. Because
    // the tail is padded, a section may be split over several calls only at multiples of 16.
    size_t i = 0;
    for (; size - i >= 64; i += 64) {
      Four(LoadSwapped(p + i), LoadSwapped(p + i + 16), LoadSwapped(p + i + 32),
           LoadSwapped(p + i + 48));
    }
    for (; size - i >= 16; i += 16) One(LoadSwapped(p + i));
    if (i < size) {
      uint8_t last[16] = {};
      std::memcpy(last, p + i, size - i);
      One(LoadSwapped(last));
    }
  }
};

VELQUIN_GCM_TARGET void MakeKeys(const uint8_t* key, GcmOpener::Keys& keys);

}  // namespace

bool GcmOpener::Available() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  return has;
}

GcmOpener::GcmOpener(const uint8_t (&key)[32]) : keys_(std::make_unique<Keys>()) {
  // Checked before MakeKeys, which would otherwise execute instructions the processor may not
  // have.
  if (!Available()) throw std::logic_error("AES-GCM instructions are not available");
  MakeKeys(key, *keys_);
}

// Wipes the key material before the memory is released; a plain memset there could be optimised
// away.
GcmOpener::~GcmOpener() { OPENSSL_cleanse(keys_.get(), sizeof(Keys)); }

namespace {

VELQUIN_GCM_TARGET void MakeKeys(const uint8_t* key, GcmOpener::Keys& keys) {
  ExpandKey(key, keys.round);
  // H is the encryption of the zero block. The loop then gives h[p] = H^(p+1), the order
  // Ghash::Four relies on.
  keys.h[0] = ByteSwap(EncryptBlock(keys.round, _mm_setzero_si128()));
  for (int p = 1; p < 4; ++p) keys.h[p] = Multiply(keys.h[p - 1], keys.h[0]);
}

// Counter blocks: the IV and a 32-bit big-endian counter, from 2 for the data.
VELQUIN_GCM_TARGET inline void CounterBlocks(__m128i j0, uint32_t& counter, __m128i (&blocks)[8]) {
  for (int b = 0; b < 8; ++b) {
    // The counter is big-endian in the last four bytes, hence the swap. The unsigned addition
    // wraps modulo 2^32 without touching the IV, as GCM prescribes.
    blocks[b] = _mm_insert_epi32(j0, static_cast<int>(__builtin_bswap32(counter + b)), 3);
  }
  counter += 8;
}

VELQUIN_GCM_TARGET bool OpenWith(const GcmOpener::Keys& keys, const uint8_t* sealed, size_t size,
                                 uint8_t* out, const uint8_t* aad, size_t aad_size) {
  const __m128i* k = keys.round;
  uint8_t first[16] = {};
  std::memcpy(first, sealed, 12);
  // Counter value 1 is reserved for masking the tag, which is why the data starts at 2.
  first[15] = 1;
  const __m128i j0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
  const uint8_t* in = sealed + 12;
  Ghash ghash{keys.h};
  // Hashed before any ciphertext and padded on its own, so the boundary between the two sections
  // falls on a whole block.
  if (aad_size != 0) ghash.Bytes(aad, aad_size);

  uint32_t counter = 2;
  size_t i = 0;
  __m128i stream[8];
  for (; size - i >= 128; i += 128) {
    CounterBlocks(j0, counter, stream);
    Encrypt8(k, stream);
    __m128i c[8];
    for (int b = 0; b < 8; ++b) {
      // The ciphertext is kept in c because GHASH needs it after the store, which overwrites it
      // when out and in are the same buffer.
      c[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16 * b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16 * b), _mm_xor_si128(c[b], stream[b]));
    }
    ghash.Four(ByteSwap(c[0]), ByteSwap(c[1]), ByteSwap(c[2]), ByteSwap(c[3]));
    ghash.Four(ByteSwap(c[4]), ByteSwap(c[5]), ByteSwap(c[6]), ByteSwap(c[7]));
  }
  if (i < size) {
    // The last fewer than eight blocks, the last one maybe partial.
    CounterBlocks(j0, counter, stream);
    Encrypt8(k, stream);
    // Hashing comes before decryption for the same reason. With 130 bytes in total, this part
    // handles the last 2.
    ghash.Bytes(in + i, size - i);
    for (int b = 0; i < size; ++b, i += 16) {
      if (size - i >= 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(c, stream[b]));
      } else {
        // Only the needed bytes of the stream block are used, so nothing is written past out +
        // size; the spare stream bytes are then wiped.
        uint8_t pad[16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pad), stream[b]);
        for (size_t j = 0; j < size - i; ++j) out[i + j] = in[i + j] ^ pad[j];
        OPENSSL_cleanse(pad, sizeof(pad));
      }
    }
  }
  // Lengths are in bits, additional data in the high half. The value is already in the swapped
  // form, so it goes to One directly.
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(uint64_t{aad_size} * 8),
                                         static_cast<long long>(uint64_t{size} * 8));
  ghash.One(lengths);
  const __m128i tag = _mm_xor_si128(ByteSwap(ghash.x), EncryptBlock(k, j0));
  const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size));
  // The mask has one bit per equal byte, so 0xFFFF means all 16 match. The comparison takes no
  // early exit at the first difference.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(tag, stored)) == 0xFFFF;
}

}  // namespace

bool GcmOpener::Open(const uint8_t* sealed, size_t size, uint8_t* out, const uint8_t* aad,
                     size_t aad_size) const {
  return OpenWith(*keys_, sealed, size, out, aad, aad_size);
}

#undef VELQUIN_GCM_TARGET

#else

// An empty but complete type, so that the owning pointer can be destroyed in this build too.
struct GcmOpener::Keys {};

bool GcmOpener::Available() { return false; }

// Always throws here, so the Open below exists to satisfy the declaration and reports failure.
GcmOpener::GcmOpener(const uint8_t (&)[32]) {
  throw std::logic_error("AES-GCM instructions are not available");
}

GcmOpener::~GcmOpener() = default;

bool GcmOpener::Open(const uint8_t*, size_t, uint8_t*, const uint8_t*, size_t) const {
  return false;
}

#endif

}  // namespace velquin_encrypted_index
