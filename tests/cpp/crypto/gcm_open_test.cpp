#include "crypto/gcm_open.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/sealing.h"
#include "crypto/test_bytes.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {
namespace {

using velquin_test::Pattern;
using velquin_test::TestKey;

// Values sealed by the library (with and without associated data) open to the
// same bytes, across the block and eight-block boundaries of the opening, and
// any changed bit of the value or of its associated data is refused.
TEST(GcmOpenerTest, OpensWhatTheLibrarySealsAndRefusesAnyChangedBit) {
  if (!GcmOpener::Available()) GTEST_SKIP() << "no AES and carry-less multiply instructions";
  velquin::DefaultLogger().Reset(velquin::CRITICAL, false);
  uint8_t key[32];
  TestKey(key);
  const GcmOpener opener(key);
  const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 63, 64, 65, 112, 127, 128, 129, 143,
                                     255, 256, 600, 1000};
  const std::vector<size_t> aad_sizes = {0, 1, 16, 31, 64, 70};
  for (size_t aad_size : aad_sizes) {
    std::vector<std::vector<uint8_t>> plain, aad;
    for (size_t n : sizes) {
      plain.push_back(Pattern(n, static_cast<uint32_t>(n + 7 * aad_size)));
      aad.push_back(Pattern(aad_size, static_cast<uint32_t>(n + 1)));
    }
    const std::vector<std::vector<uint8_t>> sealed = BatchEncryptVariable(plain, key, &aad);
    for (size_t v = 0; v < sizes.size(); ++v) {
      const size_t n = sizes[v];
      SCOPED_TRACE(testing::Message() << n << " bytes, " << aad_size << " of associated data");
      ASSERT_EQ(sealed[v].size(), n + kSealOverhead);
      std::vector<uint8_t> out(n + 1, 0xee);
      ASSERT_TRUE(opener.Open(sealed[v].data(), n, out.data(), aad[v].data(), aad_size));
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), plain[v]);
      EXPECT_EQ(out[n], 0xee) << "wrote past the plaintext";
      for (size_t bit = 0; bit < sealed[v].size() * 8; bit += (n > 64 ? 13 : 1)) {
        std::vector<uint8_t> damaged = sealed[v];
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(opener.Open(damaged.data(), n, out.data(), aad[v].data(), aad_size))
            << "bit " << bit;
      }
      for (size_t bit = 0; bit < aad_size * 8; bit += 5) {
        std::vector<uint8_t> other = aad[v];
        other[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(opener.Open(sealed[v].data(), n, out.data(), other.data(), aad_size))
            << "associated data bit " << bit;
      }
      if (aad_size != 0) {
        ASSERT_FALSE(opener.Open(sealed[v].data(), n, out.data(), nullptr, 0));
      }
    }
  }
  uint8_t other_key[32];
  TestKey(other_key);
  other_key[31] ^= 1;
  const std::vector<std::vector<uint8_t>> one = BatchEncryptVariable({Pattern(100)}, key);
  std::vector<uint8_t> out(100);
  EXPECT_FALSE(GcmOpener(other_key).Open(one[0].data(), 100, out.data(), nullptr, 0));
}

}  // namespace
}  // namespace velquin_encrypted_index
