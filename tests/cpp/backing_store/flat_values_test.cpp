#include "backing_store/flat_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace velquin_test {
namespace {

using velquin_encrypted_index::internal::backing_store::FlatValues;

// Random inserts, overwrites and erases (backward shifts through wrapped runs,
// growth) must leave the table holding exactly what a plain map holds; the
// keys include 0, the all-ones map key and the table's own free-slot marker.
TEST(FlatValuesTest, AgreesWithAPlainMapUnderRandomChanges) {
  std::mt19937_64 random(20240611);
  std::vector<uint64_t> keys = {0, 1, 2, 42, ~uint64_t{0}, 0x9e3779b97f4a7c15ULL};
  for (int i = 0; i < 300; ++i) keys.push_back(random());
  for (uint64_t i = 0; i < 200; ++i) keys.push_back(i << 58);  // crowd few home slots
  FlatValues table;
  std::unordered_map<uint64_t, std::string> expected;
  for (int step = 0; step < 60000; ++step) {
    const uint64_t key = keys[random() % keys.size()];
    switch (random() % 3) {
      case 0:
      case 1: {
        const std::string value(random() % 40, static_cast<char>('a' + step % 26));
        table[key] = value;
        expected[key] = value;
        break;
      }
      default:
        ASSERT_EQ(table.Erase(key), expected.erase(key) == 1) << step;
    }
    if (step % 997 == 0 || step > 59000) {
      ASSERT_EQ(table.size(), expected.size()) << step;
      for (uint64_t k : keys) {
        const std::string* found = table.Find(k);
        const auto it = expected.find(k);
        ASSERT_EQ(found != nullptr, it != expected.end()) << "step " << step << " key " << k;
        if (found != nullptr) ASSERT_EQ(*found, it->second) << "key " << k;
      }
    }
  }
  std::vector<uint64_t> listed = table.Keys();
  std::vector<uint64_t> held;
  for (const auto& [k, v] : expected) held.push_back(k);
  std::sort(listed.begin(), listed.end());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(listed, held);
  for (uint64_t k : held) table.Erase(k);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(table.Keys().empty());
  EXPECT_EQ(table.Find(0x9e3779b97f4a7c15ULL), nullptr);
}

}  // namespace
}  // namespace velquin_test
