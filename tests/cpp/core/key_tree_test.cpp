#include "core/key_tree.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/test_bytes.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {
namespace {

using velquin_test::FromHex;
using velquin_test::TestKey;

std::vector<uint8_t> TokenBytes(uint32_t token) {
  return {static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8),
          static_cast<uint8_t>(token >> 16), static_cast<uint8_t>(token >> 24)};
}

// Salts and seeds of tokens 0 .. count - 1 of the index "products" under key
// 0..31, derived the way the core derives them.
std::vector<SaltAndSeed> TestSaltsAndSeeds(uint32_t count, uint8_t key_flip = 0) {
  uint8_t key[32];
  TestKey(key);
  key[0] ^= key_flip;
  uint8_t name_digest[32];
  HmacSha3_256(key, {'p', 'r', 'o', 'd', 'u', 'c', 't', 's'}, name_digest);
  std::vector<SaltAndSeed> out(count);
  for (uint32_t t = 0; t < count; ++t) {
    HmacSha3_256(name_digest, TokenBytes(t), out[t].salt);
    HmacSha3_256(key, TokenBytes(t), out[t].seed);
  }
  return out;
}

class KeyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_threads_ = omp_get_max_threads();
    velquin::DefaultLogger().Reset(velquin::CRITICAL, false);
  }
  void TearDown() override { omp_set_num_threads(saved_threads_); }

  // What a reader derives for (t, c), by the read side's range walk.
  EntryKeyAndPad ReaderEntry(const SaltAndSeed& s, uint64_t c) {
    uint64_t key = 0, pad = 0;
    DeriveEntryRange(s, 32, c, 1, &key, &pad);
    return {key, pad};
  }

  int saved_threads_ = 1;
};

TEST_F(KeyTreeTest, KnownAnswerVector) {
  // Token 3 of the test index; keys and pads computed independently from the
  // salt, the seed and the counter with hashlib.
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(4);
  const SaltAndSeed& token3 = salts[3];
  EXPECT_EQ(std::vector<uint8_t>(token3.salt, token3.salt + 32),
            FromHex("fef2a58f645e857e942d04e3c3f8be3cb7147f62473ac2a2e5c4c9a7e91e2ce6"));
  EXPECT_EQ(std::vector<uint8_t>(token3.seed, token3.seed + 32),
            FromHex("9f84245fad69ab1a6955c694f4864f0cb68f8accdf3461c51305b3828c7c8b0c"));
  struct Case {
    uint32_t counter;
    uint64_t key, pad;
  };
  const Case cases[] = {
      {0, 0x93578c111031bbbaULL, 0x1ffbcdd745c05ea5ULL},
      {1, 0x7266d9dc9ea66d80ULL, 0x2f726d5f59359409ULL},
      {65535, 0x28923103f94c4d97ULL, 0xcaf5481b3907dab3ULL},
      {65536, 0x98fa475a9da81cdcULL, 0x4e354b39a039e3c6ULL},
      {2147483648u, 0xa914c067a0dee21bULL, 0xb415de1ac958f4e7ULL},
      {4294967295u, 0xa23706e081ff63d0ULL, 0x3131dc4c470ba923ULL},
  };
  for (const Case& c : cases) {
    const EntryKeyAndPad written = DeriveEntry(token3, c.counter, 32);
    EXPECT_EQ(written.key, c.key) << c.counter;
    EXPECT_EQ(written.pad, c.pad) << c.counter;
    const EntryKeyAndPad read = ReaderEntry(token3, c.counter);
    EXPECT_EQ(read.key, c.key) << c.counter;
    EXPECT_EQ(read.pad, c.pad) << c.counter;
  }
}

TEST_F(KeyTreeTest, WriterAndReaderAgree) {
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(8);
  const std::vector<uint32_t> tokens = {0, 0, 3, 7};
  const std::vector<uint32_t> counters = {0, 1, 2147483648u, 4294967295u};
  const std::vector<uint64_t> hash_ids = {11, 22, 0xdeadbeefcafef00dULL, ~uint64_t{0}};
  const IndexEntries written = GenerateIndexEntries(tokens, hash_ids, salts, 32, counters);
  ASSERT_EQ(written.keys.size(), 4u);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const EntryKeyAndPad read = ReaderEntry(salts[tokens[i]], counters[i]);
    EXPECT_EQ(written.keys[i], read.key) << i;
    EXPECT_EQ(written.values[i] ^ read.pad, hash_ids[i]) << i;
  }
  // The full read side for the small counters.
  std::vector<uint32_t> counter_map(8, 0);
  counter_map[0] = 2;
  const QueryTokens query = GenerateQueryTokens({0}, salts, counter_map, 32);
  EXPECT_EQ(query.keys, std::vector<uint64_t>(written.keys.begin(), written.keys.begin() + 2));
  EXPECT_EQ(query.offsets, (std::vector<uint64_t>{0, 2}));

  // Counter values 0 and 2^31 differ only in the first bit walked.
  EXPECT_NE(DeriveEntry(salts[0], 0, 32).key, DeriveEntry(salts[0], 2147483648u, 32).key);
  // The same (token, counter) under another index key.
  EXPECT_NE(DeriveEntry(TestSaltsAndSeeds(1, 0x01)[0], 0, 32).key, DeriveEntry(salts[0], 0, 32).key);
}

// The write side walks four entries side by side; batches of every length
// around that, mixing tokens and depths, must match one walk per entry.
TEST_F(KeyTreeTest, WrittenEntriesMatchOneWalkEachForEveryBatchLength) {
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(5);
  for (uint64_t depth : {uint64_t{1}, uint64_t{5}, uint64_t{32}}) {
    for (size_t n = 1; n <= 9; ++n) {
      std::vector<uint32_t> tokens, counters;
      std::vector<uint64_t> hash_ids;
      for (size_t i = 0; i < n; ++i) {
        tokens.push_back(static_cast<uint32_t>((i * 3) % 5));
        counters.push_back(static_cast<uint32_t>(i * 2654435761u));
        hash_ids.push_back(1000 + i);
      }
      const IndexEntries written = GenerateIndexEntries(tokens, hash_ids, salts, depth, counters);
      ASSERT_EQ(written.keys.size(), n);
      for (size_t i = 0; i < n; ++i) {
        const EntryKeyAndPad one = DeriveEntry(salts[tokens[i]], counters[i], depth);
        EXPECT_EQ(written.keys[i], one.key) << "depth " << depth << " n " << n << " i " << i;
        EXPECT_EQ(written.values[i], hash_ids[i] ^ one.pad) << "depth " << depth << " n " << n;
      }
    }
  }
}

// Writers walk runs of neighbouring counters of a token together, four blocks
// side by side; runs that start and end inside blocks, cross block and
// top-bit boundaries, interleave tokens, repeat an entry or come unsorted must
// all match one plain walk per entry.
TEST_F(KeyTreeTest, WrittenRunsMatchOneWalkEachAtEveryDepth) {
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(4);
  struct Run {
    uint32_t token;
    uint64_t first;
    uint64_t count;
  };
  const std::vector<std::vector<Run>> batches = {
      {{0, 0, 200}},
      {{1, 17, 78}, {2, 60, 9}, {1, 95, 33}, {3, 0, 1}},
      {{2, 2147483648ULL - 70, 140}, {0, 4294967296ULL - 5, 5}},
      {{3, 5, 3}, {3, 5, 3}, {0, 1000, 64}, {1, 63, 2}},
  };
  for (uint64_t depth : {uint64_t{1}, uint64_t{5}, uint64_t{32}, uint64_t{40}}) {
    for (size_t b = 0; b < batches.size(); ++b) {
      std::vector<uint32_t> tokens, counters;
      std::vector<uint64_t> hash_ids;
      for (const Run& run : batches[b]) {
        for (uint64_t c = run.first; c < run.first + run.count; ++c) {
          tokens.push_back(run.token);
          counters.push_back(static_cast<uint32_t>(c));
          hash_ids.push_back(hash_ids.size() * 7919);
        }
      }
      // Reversed, so that the writer must sort.
      std::reverse(tokens.begin(), tokens.end());
      std::reverse(counters.begin(), counters.end());
      const IndexEntries written = GenerateIndexEntries(tokens, hash_ids, salts, depth, counters);
      for (size_t i = 0; i < tokens.size(); ++i) {
        const EntryKeyAndPad one = DeriveEntry(salts[tokens[i]], counters[i], depth);
        ASSERT_EQ(written.keys[i], one.key) << "depth " << depth << " batch " << b << " i " << i;
        ASSERT_EQ(written.values[i], hash_ids[i] ^ one.pad) << "depth " << depth << " batch " << b;
      }
    }
  }
}

// The read side shares path prefixes between neighbouring counters; it must be
// bit-identical to one plain walk per entry for every list length and split.
TEST_F(KeyTreeTest, QueryTokensMatchThePlainWalkForOneTo1025Entries) {
  const uint32_t max_entries = 1025;
  const SaltAndSeed salt_and_seed = TestSaltsAndSeeds(1)[0];
  std::vector<uint32_t> counters(max_entries);
  for (uint32_t c = 0; c < max_entries; ++c) counters[c] = c;
  const IndexEntries plain = GenerateIndexEntries(std::vector<uint32_t>(max_entries, 0),
                                                  std::vector<uint64_t>(max_entries, 0),
                                                  {salt_and_seed}, 32, counters);

  // One call covers every length: token t (all with the same salt and seed)
  // holds t + 1 entries, so group t must be the first t + 1 plain entries.
  const std::vector<SaltAndSeed> salts(max_entries, salt_and_seed);
  std::vector<uint32_t> counter_map(max_entries), query_tokens(max_entries);
  for (uint32_t t = 0; t < max_entries; ++t) {
    counter_map[t] = t + 1;
    query_tokens[t] = max_entries - 1 - t;  // groups need not follow token order
  }
  const QueryTokens query = GenerateQueryTokens(query_tokens, salts, counter_map, 32);
  ASSERT_EQ(query.offsets.size(), max_entries + 1u);
  for (uint32_t k = 0; k < max_entries; ++k) {
    const uint64_t n = counter_map[query_tokens[k]];
    ASSERT_EQ(query.offsets[k + 1] - query.offsets[k], n);
    const auto keys = query.keys.begin() + query.offsets[k];
    const auto pads = query.pads.begin() + query.offsets[k];
    ASSERT_TRUE(std::equal(keys, keys + n, plain.keys.begin())) << n << " entries";
    // With hash id 0 the written value is the pad itself.
    ASSERT_TRUE(std::equal(pads, pads + n, plain.values.begin())) << n << " entries";
  }
}

TEST_F(KeyTreeTest, QueryTokensMatchThePlainWalkAcrossTwoToTheSixteen) {
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(3);
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    // Token 2 holds 70,000 entries, split into many runs; tokens 0 and 1 go
    // around it, the one with no entries making an empty group.
    const std::vector<uint32_t> counter_map = {300, 0, 70000};
    const QueryTokens query = GenerateQueryTokens({0, 2, 1}, salts, counter_map, 32);
    ASSERT_EQ(query.offsets, (std::vector<uint64_t>{0, 300, 70300, 70300}));
    for (uint64_t c = 0; c < 70000; ++c) {
      const bool near_boundary = c + 700 > 65536 && c < 65536 + 700;
      if (!near_boundary && c % 97 != 0) continue;
      const EntryKeyAndPad plain = DeriveEntry(salts[2], static_cast<uint32_t>(c), 32);
      ASSERT_EQ(query.keys[300 + c], plain.key) << c;
      ASSERT_EQ(query.pads[300 + c], plain.pad) << c;
    }
    for (uint32_t c = 0; c < 300; ++c) {
      ASSERT_EQ(query.keys[c], DeriveEntry(salts[0], c, 32).key) << c;
    }
  }
}

TEST_F(KeyTreeTest, RangesMatchThePlainWalkForEveryDepth) {
  const SaltAndSeed salt_and_seed = TestSaltsAndSeeds(1)[0];
  struct Case {
    uint64_t depth;
    uint64_t first;
    uint64_t count;
  };
  const Case cases[] = {
      {32, 4294967296ULL - 300, 300},  // up to the last counter value
      {32, 2147483648ULL - 150, 300},  // across the top bit
      {1, 0, 40},
      {5, 0, 100},  // counters beyond 2^depth wrap onto the same leaves
      {31, 1073741824ULL - 50, 100},
      {33, 0, 200},
      {40, 65536 - 100, 200},
      {64, 4294967296ULL - 100, 100},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> keys(c.count), pads(c.count);
    DeriveEntryRange(salt_and_seed, c.depth, c.first, c.count, keys.data(), pads.data());
    for (uint64_t i = 0; i < c.count; ++i) {
      const EntryKeyAndPad plain =
          DeriveEntry(salt_and_seed, static_cast<uint32_t>(c.first + i), c.depth);
      ASSERT_EQ(keys[i], plain.key) << "depth " << c.depth << " counter " << c.first + i;
      ASSERT_EQ(pads[i], plain.pad) << "depth " << c.depth << " counter " << c.first + i;
    }
  }
  uint64_t key, pad;
  EXPECT_THROW(DeriveEntryRange(salt_and_seed, 32, 4294967295ULL, 2, &key, &pad),
               std::out_of_range);
}

TEST_F(KeyTreeTest, OffsetsAndEmptyGroups) {
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(4);
  const std::vector<uint32_t> counter_map = {0, 5, 0, 2};
  const QueryTokens query = GenerateQueryTokens({3, 0}, salts, counter_map, 32);
  EXPECT_EQ(query.keys.size(), 2u);
  EXPECT_EQ(query.pads.size(), 2u);
  EXPECT_EQ(query.offsets, (std::vector<uint64_t>{0, 2, 2}));
  EXPECT_EQ(query.keys[1], DeriveEntry(salts[3], 1, 32).key);

  const QueryTokens none = GenerateQueryTokens({0, 2}, salts, counter_map, 32);
  EXPECT_TRUE(none.keys.empty());
  EXPECT_EQ(none.offsets, (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(KeyTreeTest, NoQueryTokensLogsAndReturnsThreeEmptyLists) {
  velquin::Logger logger;
  logger.configure("info", false);
  velquin::Logger* saved = velquin::core_logger.exchange(&logger);
  testing::internal::CaptureStdout();
  const QueryTokens query = GenerateQueryTokens({}, TestSaltsAndSeeds(1), {4}, 32);
  const std::string out = testing::internal::GetCapturedStdout();
  velquin::core_logger.store(saved);
  EXPECT_TRUE(query.keys.empty());
  EXPECT_TRUE(query.pads.empty());
  EXPECT_TRUE(query.offsets.empty());
  EXPECT_NE(out.find("[WARNING] Empty input"), std::string::npos) << out;
}

TEST_F(KeyTreeTest, RefusalsComeBeforeAnyWork) {
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(2);
  const std::vector<uint32_t> counter_map = {1, 1};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;  // empty: an out_of_range of our own wording
    bool invalid_argument;
  };
  const Case cases[] = {
      {"entries: depth 0", [&] { GenerateIndexEntries({0}, {1}, salts, 0, {0}); },
       "The number of round should be at least 1.", true},
      {"query: depth 0", [&] { GenerateQueryTokens({0}, salts, counter_map, 0); },
       "The number of round should be at least 1.", true},
      {"entries: more tokens than hash ids", [&] { GenerateIndexEntries({0, 1}, {1}, salts, 32, {0, 0}); },
       "The number of centroid Ids does not match the number item Ids.", true},
      {"entries: counters of another length", [&] { GenerateIndexEntries({0, 1}, {1, 2}, salts, 32, {0}); },
       "", true},
      {"entries: token without salt and seed", [&] { GenerateIndexEntries({2}, {1}, salts, 32, {0}); },
       "", false},
      {"query: more tokens than seeds", [&] { GenerateQueryTokens({0, 1, 0}, salts, counter_map, 32); },
       "Number of centroid not matching the number of seeds.", true},
      {"query: token beyond the counter map", [&] { GenerateQueryTokens({1}, salts, {4}, 32); }, "", false},
      {"query: token beyond the seeds", [&] { GenerateQueryTokens({2}, salts, {1, 1, 1}, 32); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument) << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    } catch (const std::out_of_range& e) {
      EXPECT_FALSE(c.invalid_argument) << e.what();
    }
  }
  EXPECT_TRUE(GenerateIndexEntries({}, {}, salts, 32, {}).keys.empty());
}

TEST_F(KeyTreeTest, DecryptHashIdsUnmasksFetchedEntries) {
  const std::vector<SaltAndSeed> salts = TestSaltsAndSeeds(1);
  const std::vector<uint64_t> hash_ids = {1, 0x0102030405060708ULL, ~uint64_t{0}};
  const IndexEntries written = GenerateIndexEntries({0, 0, 0}, hash_ids, salts, 32, {0, 1, 2});
  // The index store holds each value as 8 little-endian bytes.
  DenseMatrix<uint8_t> fetched(3, 8);
  for (uint64_t r = 0; r < 3; ++r) {
    for (int b = 0; b < 8; ++b) fetched.row(r)[b] = static_cast<uint8_t>(written.values[r] >> (8 * b));
  }
  const QueryTokens query = GenerateQueryTokens({0}, salts, {3}, 32);
  EXPECT_EQ(DecryptHashIds(fetched, query.pads), hash_ids);

  EXPECT_TRUE(DecryptHashIds(DenseMatrix<uint8_t>(0, 8), {}).empty());
  // The width is checked first, whatever the number of rows.
  for (const DenseMatrix<uint8_t>& wrong : {DenseMatrix<uint8_t>(2, 16), DenseMatrix<uint8_t>(0, 16)}) {
    try {
      DecryptHashIds(wrong, query.pads);
      ADD_FAILURE() << "accepted " << wrong.rows << " rows of 16 bytes";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid encrypted item ID size");
    }
  }
  EXPECT_THROW(DecryptHashIds(fetched, {1, 2}), std::out_of_range);
}

}  // namespace
}  // namespace velquin_encrypted_index
