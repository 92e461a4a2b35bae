/*
 * Checks that rows of finite values give no message, that otherwise the message names the first
 * bad row, counted from 0, and that AllFinite looks at exactly as many values as it is told to.
 */
#include "quantization/finite_values.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quantization/test_support.h"

namespace velquin_encrypted_index {
namespace {

using testing_support::Rows;

TEST(FiniteValuesTest, TheFirstRowWithANanOrAnInfinityIsNamed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    std::vector<std::vector<float>> rows;
    int bad_row;  // -1: all finite
  };
  // The largest float, the smallest denormal and negative zero count as finite. In the fourth case
  // rows 1 and 2 are both bad, and row 1 is expected.
  const Case cases[] = {
      {{{0, 1}, {big, -big}, {tiny, -0.0f}}, -1},
      {{{nan, 1}}, 0},
      {{{1, 2}, {3, inf}}, 1},
      {{{1, 2}, {-inf, 0}, {nan, nan}}, 1},
      {{{1, 2}, {3, 4}, {5, -nan}}, 2},
  };
  for (const Case& tc : cases) {
    const auto text = NonFiniteRowMessage(Rows(tc.rows), "query vector");
    if (tc.bad_row < 0) {
      EXPECT_FALSE(text.has_value()) << *text;
      continue;
    }
    ASSERT_TRUE(text.has_value()) << "row " << tc.bad_row;
    EXPECT_EQ(*text, "Each query vector must hold finite values only: the query vector at index " +
                         std::to_string(tc.bad_row) + " has a NaN or infinite value.");
  }
  // Long rows: the check must not stop short of the last value.
  std::vector<float> row(1031, 0.5f);
  EXPECT_TRUE(AllFinite(row.data(), row.size()));
  // 1031 is 1024 + 7, so a check that worked in blocks of eight would meet this last value only in
  // its remainder.
  row.back() = nan;
  EXPECT_FALSE(AllFinite(row.data(), row.size()));
  EXPECT_TRUE(AllFinite(row.data(), row.size() - 1));
}

}  // namespace
}  // namespace velquin_encrypted_index
