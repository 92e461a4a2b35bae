/*
 * Checks the SHA3-256, HMAC and id-hashing functions against fixed answers, against OpenSSL and
 * against each other. The general hash is compared with OpenSSL first; the forms for 32-byte
 * inputs, for 64-bit lanes and for four states at once must then give the same results as the
 * plainer forms. The later tests build index secrets and store keys from these primitives, so a
 * changed byte order or concatenation shows up as a different known answer. Inputs come from fixed
 * patterns and a fixed random seed, so a failure repeats.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/test_bytes.h"

namespace velquin_encrypted_index {
namespace {

using velquin_test::FromHex;
using velquin_test::Pattern;
using velquin_test::TestKey;
using velquin_test::ToHex;

// The library's SHA3-256 is the reference for every length.
std::string OpenSslSha3(const std::vector<uint8_t>& data) {
  uint8_t digest[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha3_256(), nullptr), 1);
  return ToHex(digest, length);
}

std::string Sha3Hex(const std::vector<uint8_t>& data) {
  uint8_t digest[32];
  Sha3_256(data.data(), data.size(), digest);
  return ToHex(digest, 32);
}

TEST(Sha3Test, FipsExamples) {
  struct Case {
    std::vector<uint8_t> message;
    std::string digest;
  };
  // The last message is longer than one 136-byte block (200 = 136 + 64), so it also exercises
  // absorbing a second block.
  const Case cases[] = {
      {{}, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {{'a', 'b', 'c'}, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {std::vector<uint8_t>(200, 0xa3),
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha3Hex(c.message), c.digest) << c.message.size() << " bytes";
    EXPECT_EQ(Sha3_256ToU64(c.message), DigestToU64(FromHex(c.digest).data()));
  }
}

TEST(Sha3Test, MatchesOpenSslAroundEveryBlockBoundary) {
  // Every length up to past four blocks: 0, 3, 32, 135, 136, 137, 272 among them.
  for (size_t size = 0; size <= 4 * kSha3_256Rate + 3; ++size) {
    const std::vector<uint8_t> data = Pattern(size, static_cast<uint32_t>(size));
    const std::string expected = OpenSslSha3(data);
    ASSERT_EQ(Sha3Hex(data), expected) << size << " bytes";
    ASSERT_EQ(Sha3_256ToU64(data), DigestToU64(FromHex(expected).data())) << size << " bytes";
  }
}

TEST(Sha3Test, Block32FormsAgreeWithTheGeneralForm) {
  for (uint32_t seed = 0; seed < 64; ++seed) {
    const std::vector<uint8_t> data = Pattern(32, seed);
    uint8_t input[32];
    // Works on a copy in a fixed array, because the last step of each round overwrites it.
    std::copy(data.begin(), data.end(), input);
    uint8_t digest[32];
    Sha3_256Block32(input, digest);
    const std::string expected = OpenSslSha3(data);
    ASSERT_EQ(ToHex(digest, 32), expected);
    // Store-key rule: first 8 digest bytes, big-endian.
    uint64_t big_endian = 0;
    for (int i = 0; i < 8; ++i) big_endian = (big_endian << 8) | digest[i];
    ASSERT_EQ(Sha3_256Block32ToU64(input), big_endian);

    // Lane forms: lane i holds bytes 8i .. 8i + 7 little-endian; in place too.
    uint64_t lanes[4] = {};
    // Byte 9, for example, goes to lane 1, shifted by 8 bits.
    for (int i = 0; i < 32; ++i) lanes[i / 8] |= uint64_t{input[i]} << (8 * (i % 8));
    ASSERT_EQ(Sha3_256Lanes32ToU64(lanes), big_endian);
    // Input and output are the same array, so the key form above has to run while the lanes still
    // hold the message.
    Sha3_256Lanes32(lanes, lanes);
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8))), digest[i]);
    }
    // Must stay last in the round: it replaces the input from which the lanes were built.
    Sha3_256Block32(input, input);  // in place
    ASSERT_EQ(ToHex(input, 32), expected);
  }
}

// The four-at-once forms must give each state exactly what the single form
// gives it, whichever way the processor runs them.
TEST(Sha3Test, FourStatesAtOnceAgreeWithOneAtATime) {
  // The fixed seed gives the same states on every run.
  std::mt19937_64 random(77);
  for (int trial = 0; trial < 16; ++trial) {
    // The two layouts are transposed: four[lane][state] keeps the same lane of all four states
    // side by side, while one[state][lane] keeps each state whole. Both are filled with the same
    // values.
    uint64_t four[25][4];
    uint64_t one[4][25];
    for (int i = 0; i < 25; ++i) {
      for (int k = 0; k < 4; ++k) four[i][k] = one[k][i] = random();
    }
    KeccakPermute4(four);
    for (int k = 0; k < 4; ++k) {
      KeccakPermute(one[k]);
      for (int i = 0; i < 25; ++i) ASSERT_EQ(four[i][k], one[k][i]) << "lane " << i;
    }

    uint64_t inputs[4][4];
    for (auto& input : inputs) {
      for (uint64_t& lane : input) lane = random();
    }
    uint64_t keys[4];
    Sha3_256Lanes32ToU64x4(inputs, keys);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(keys[k], Sha3_256Lanes32ToU64(inputs[k]));
    uint64_t digests[4][4];
    Sha3_256Lanes32x4(inputs, digests);
    for (int k = 0; k < 4; ++k) {
      uint64_t expected[4];
      Sha3_256Lanes32(inputs[k], expected);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(digests[k][i], expected[i]);
    }
    // The inputs are lost here, so the result is compared with the digests computed above from the
    // same values.
    Sha3_256Lanes32x4(inputs, inputs);  // in place
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(inputs[k][i], digests[k][i]);
    }
  }
}

TEST(Sha3Test, StoreKeyIsBigEndian) {
  const uint8_t digest[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(DigestToU64(digest), 0x0123456789abcdefULL);
}

TEST(HmacSha3Test, KnownAnswers) {
  uint8_t key[32];
  TestKey(key);
  struct Case {
    std::string message;
    std::string tag;
  };
  const Case cases[] = {
      {"", "50ab1606034383fe4b3b4bc0a341a82e40ac85e455cdfeed4cac902a7b8ccfc1"},
      {"velquin", "f4c702f57ba84e3aae856967e0c67d9d3ca619cd7f2b46119c5fb79eefdbd772"},
  };
  for (const Case& c : cases) {
    uint8_t tag[32];
    HmacSha3_256(key, std::vector<uint8_t>(c.message.begin(), c.message.end()), tag);
    EXPECT_EQ(ToHex(tag, 32), c.tag) << "'" << c.message << "'";
  }
}

// Index number, subkeys, salts and seeds of key 0..31 and the name "products",
// as the core composes them from these primitives.
TEST(HmacSha3Test, IndexSecretsKnownAnswer) {
  uint8_t key[32];
  TestKey(key);
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  uint8_t name_digest[32];
  // The name digest has two uses: its first 8 bytes, read big-endian, are the index number, and
  // the whole digest is the HMAC key for the salts below.
  HmacSha3_256(key, bytes("products"), name_digest);
  EXPECT_EQ(ToHex(name_digest, 32),
            "9edc55b19e4935ae0ea95a3ec6b4a5a5b1e82108f95c811a7586c25c69b326da");
  EXPECT_EQ(DigestToU64(name_digest), 0x9edc55b19e4935aeULL);

  const std::pair<std::string, std::string> subkeys[] = {
      {".data", "f7d02748b38e70385332c8cabd77570644d24b53f587edf115f628e82167b2d6"},
      {".content", "52e3bffcb3ff4b740de2586cb12766caa4ca3eccebf5ee69b903332273efbdf1"},
      {".centroid_metadata", "13bf7b1c251457b27ccce0bb77bea1fb8828ede5a6f126f6986e7490e0f12548"},
  };
  for (const auto& [suffix, expected] : subkeys) {
    uint8_t subkey[32];
    HmacSha3_256(key, bytes("products" + suffix), subkey);
    EXPECT_EQ(ToHex(subkey, 32), expected) << suffix;
  }

  struct TokenCase {
    uint32_t token;
    std::string salt, seed;
  };
  const TokenCase tokens[] = {
      {0, "e6f9d7c309d699191d56e4b38bcfe59b0a24f5f9e644dbe01108db6a41894808",
       "ba289302ccdf9f7d0814d72cad0d10d33e6dbbb8f6d7ccd2af6b51aa7bc5b99b"},
      {3, "fef2a58f645e857e942d04e3c3f8be3cb7147f62473ac2a2e5c4c9a7e91e2ce6",
       "9f84245fad69ab1a6955c694f4864f0cb68f8accdf3461c51305b3828c7c8b0c"},
  };
  for (const TokenCase& t : tokens) {
    // The token is hashed as four bytes, lowest first, so token 3 becomes 03 00 00 00. Another
    // width or byte order would change the salts and seeds.
    const std::vector<uint8_t> m = {static_cast<uint8_t>(t.token), static_cast<uint8_t>(t.token >> 8),
                                    static_cast<uint8_t>(t.token >> 16),
                                    static_cast<uint8_t>(t.token >> 24)};
    uint8_t salt[32], seed[32];
    // Salt and seed share the same message and differ only in the key: the salt uses the name
    // digest and so depends on the index name, while the seed uses the root key directly.
    HmacSha3_256(name_digest, m, salt);
    HmacSha3_256(key, m, seed);
    EXPECT_EQ(ToHex(salt, 32), t.salt) << "token " << t.token;
    EXPECT_EQ(ToHex(seed, 32), t.seed) << "token " << t.token;
  }
}

TEST(HashIdsToKeysTest, KnownAnswersAndOrder) {
  uint8_t key[32];
  TestKey(key);
  // The explicit length keeps the bytes after the NUL. The repeated id checks that results keep
  // the input order and that duplicates are not merged.
  const std::vector<std::string> ids = {"", "item-1", std::string("a\0b", 3), "item-1"};
  const std::vector<uint64_t> keys = HashIdsToKeys(ids, key);
  ASSERT_EQ(keys.size(), ids.size());
  EXPECT_EQ(keys[0], 0x050a48733bd5c275ULL);  // the key bytes alone
  EXPECT_EQ(keys[1], 0x7e557f1ba02e018bULL);
  EXPECT_EQ(keys[2], 0x0c44854edb2914a4ULL);  // the NUL is part of the id
  EXPECT_EQ(keys[3], keys[1]);
  EXPECT_NE(keys[2], HashIdsToKeys({"a"}, key)[0]);

  EXPECT_TRUE(HashIdsToKeys({}, key).empty());
  uint8_t other_key[32];
  TestKey(other_key);
  // Flips one bit in the last key byte, which shows that the key counts to its end.
  other_key[31] ^= 1;
  EXPECT_NE(HashIdsToKeys({"item-1"}, other_key)[0], keys[1]);
}

TEST(HashIdsToKeysTest, LongIdsCrossBlockBoundaries) {
  uint8_t key[32];
  TestKey(key);
  // Ids are hashed four at a time when they fit one block: a batch mixing
  // lengths on both sides of that limit, in no order, must still match.
  std::vector<std::string> ids;
  // The 32 key bytes come before the id, so 103 makes 135 bytes, the most that fits one block with
  // its padding; 104 makes 136 and needs a second block.
  for (size_t size : {103, 104, 105, 500}) ids.push_back(std::string(size, 'x'));
  for (size_t size = 0; size <= 140; ++size) {
    // 37 and 141 share no factor, so each length from 0 to 140 occurs once, in scattered order: 0,
    // 37, 74, 111, 7 and so on.
    ids.push_back(std::string((size * 37) % 141, static_cast<char>('a' + size % 26)));
  }
  // With these, 1605 ids fit one block, one more than a multiple of four, so the batch also ends
  // on an incomplete group.
  for (size_t i = 0; i < 1500; ++i) ids.push_back("item-" + std::to_string(i * 7919));
  const std::vector<uint64_t> keys = HashIdsToKeys(ids, key);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Rebuilds the message by hand, key first and then id, so the expected key comes from OpenSSL
    // and not from the code under test.
    std::vector<uint8_t> message(32 + ids[i].size());
    std::copy(key, key + 32, message.begin());
    std::copy(ids[i].begin(), ids[i].end(), message.begin() + 32);
    EXPECT_EQ(keys[i], DigestToU64(FromHex(OpenSslSha3(message)).data())) << ids[i].size();
  }
}

}  // namespace
}  // namespace velquin_encrypted_index
