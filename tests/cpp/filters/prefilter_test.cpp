/*
 * Checks which centroids the pre-filter keeps for a given filter, against one small hand-written
 * set of summaries. Filter text goes through ParseFilters and then PreFilterCentroids, which
 * compares conditions with a centroid's number range and hashes. What a summary cannot decide has
 * to keep the centroid, while a field with no summary counts as missing. A few tests skip
 * ParseFilters and hand over raw JSON to reach unnormalised or malformed input.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "filters/centroid_summary.h"
#include "filters/filter_document.h"
#include "filters/metadata_filter.h"

namespace {

using nlohmann::json;
using namespace velquin_encrypted_index;

constexpr double kE0 = kEmptyPairMin, kE1 = kEmptyPairMax;
constexpr double kN0 = kNoNumberPairMin, kN1 = kNoNumberPairMax;

std::vector<uint32_t> Sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Centroid 3: price 10..20, color red or blue. Centroid 4: color "true",
// price seen only as strings (the empty pair), size 1. Centroid 5: "wide"
// with numbers at exactly the no-number bounds. Centroid 9: no summaries.
const CentroidMetadataMap& Maps() {
  // Each inner entry maps a centroid id to {id, smallest number, largest number, hashes}. {3, {3,
  // 10, 20, {}}} under price therefore reads: centroid 3, numbers from 10 to 20, no hashed values.
  static const CentroidMetadataMap maps = {
      {"price",
       {{3, {3, 10, 20, {}}}, {4, {4, kE0, kE1, {SummaryHash("cheap")}}}}},
      {"wide", {{5, {5, kN0, kN1, {}}}}},
      {"color",
       {{3, {3, kE0, kE1, Sorted({SummaryHash("red"), SummaryHash("blue")})}},
        {4, {4, kE0, kE1, {SummaryHash("true")}}}}},
      {"size", {{4, {4, 1, 1, {}}}}},
  };
  return maps;
}

const std::vector<uint32_t> kAll = {3, 4, 5, 9};

std::vector<uint32_t> Kept(const std::string& text) {
  const MetadataFilter filter(Maps(), kAll);
  return filter.PreFilterCentroids(ParseFilters(text), true);
}

// With price 10 to 20 in centroid 3, $lte 10 keeps it because the bound is inclusive, and $gt 20
// drops it because no number lies above 20. $regex and $type, like null, array and object
// operands, cannot be settled from range and hashes, so both centroids with a summary for the
// field stay. The boolean true is looked up as the hash of "true", which keeps centroid 4.
TEST(PreFilterCentroids, RangesAndHashes) {
  const std::pair<std::string, std::vector<uint32_t>> cases[] = {
      {R"({"price": {"$eq": 15}})", {3}},
      {R"({"price": {"$gt": 19}})", {3}},
      {R"({"price": {"$lte": 10}})", {3}},
      {R"({"price": {"$ne": 15}})", {3, 4}},
      {R"({"price": {"$eq": 25}})", {}},
      {R"({"price": {"$gt": 20}})", {}},
      {R"({"price": {"$lt": 10}})", {}},
      {R"({"price": {"$gt": 5}})", {3}},
      {R"({"price": {"$in": [1, 15]}})", {3}},
      {R"({"price": {"$in": [1, 2]}})", {}},
      {R"({"price": {"$in": []}})", {}},
      {R"({"price": {"$eq": "cheap"}})", {4}},
      {R"({"price": {"$gt": "a"}})", {3, 4}},
      {R"({"color": {"$eq": "red"}})", {3}},
      {R"({"color": {"$eq": "green"}})", {}},
      {R"({"color": {"$ne": "red"}})", {3, 4}},
      {R"({"color": {"$regex": "^gr"}})", {3, 4}},
      {R"({"color": {"$type": "number"}})", {3, 4}},
      {R"({"color": {"$in": ["green", "blue"]}})", {3}},
      {R"({"color": {"$in": [true]}})", {4}},
      {R"({"color": {"$eq": true}})", {4}},
      {R"({"color": {"$in": [null]}})", {3, 4}},
      {R"({"color": {"$in": [["a"]]}})", {3, 4}},
      {R"({"color": {"$eq": ["red"]}})", {3, 4}},
      {R"({"color": {"$eq": {"a": 1}}})", {3, 4}},
      {R"({"$or": [{"price": {"$gt": 100}}, {"color": {"$eq": "red"}}]})", {3}},
      {R"({"$and": [{"price": {"$gt": 0}}, {"color": {"$eq": "true"}}]})", {}},
      {R"({"$and": []})", {3, 4, 5, 9}},
      {R"({"$or": []})", {}},
  };
  for (const auto& [text, kept] : cases) EXPECT_EQ(Kept(text), kept) << text;
}

// The bounds in wide equal the no-number pair, yet they have to work as a real range: 1e9 lies
// inside and keeps centroid 5, 9876543212 lies outside and drops it.
TEST(PreFilterCentroids, NumbersAtTheNoNumberBoundsAreAnOrdinaryRange) {
  const std::vector<uint32_t> five = {5};
  EXPECT_EQ(Kept(R"({"wide": {"$eq": 1e9}})"), five);
  EXPECT_EQ(Kept(R"({"wide": {"$gt": 0}})"), five);
  EXPECT_EQ(Kept(R"({"wide": {"$lt": 0}})"), five);
  EXPECT_EQ(Kept(R"({"wide": {"$in": [-9876543211]}})"), five);
  EXPECT_EQ(Kept(R"({"wide": {"$eq": 9876543212}})"), std::vector<uint32_t>{});
}

// $exists false and $nin keep even centroid 4, which has size 1, because a summary shows that some
// item has the field, not that all do. For a path without any map, $gt drops every list and
// $exists false keeps every list.
TEST(PreFilterCentroids, ListsWithoutASummaryActAsMissingFields) {
  const std::pair<std::string, std::vector<uint32_t>> cases[] = {
      {R"({"size": {"$exists": false}})", {3, 4, 5, 9}},
      {R"({"size": {"$nin": [1]}})", {3, 4, 5, 9}},
      {R"({"size": {"$exists": true}})", {4}},
      {R"({"size": {"$eq": 1}})", {4}},
      {R"({"color": {"$exists": false}})", {3, 4, 5, 9}},
      {R"({"color": {"$eq": "red"}})", {3}},
      // A field no stored item carries: no map at all.
      {R"({"weight": {"$gt": 0}})", {}},
      {R"({"weight": {"$exists": false}})", {3, 4, 5, 9}},
  };
  for (const auto& [text, kept] : cases) EXPECT_EQ(Kept(text), kept) << text;
}

// Below a $not or $nor, a possible match of the inner filter says nothing about items that fail
// it, so the answer is to keep. This holds even for the malformed operand 5.
TEST(PreFilterCentroids, NegationsNeverRuleOutAList) {
  // Centroid 3 also holds blue items, which satisfy each negation.
  EXPECT_EQ(
      Kept(R"({"$and": [{"color": {"$in": ["red", "blue"]}}, {"$not": {"color": {"$eq": "red"}}}]})"),
      std::vector<uint32_t>{3});
  const std::string cases[] = {
      R"({"$not": {"color": {"$eq": "red"}}})",
      R"({"$nor": [{"color": {"$eq": "red"}}]})",
      R"({"$nor": [{"weight": {"$exists": false}}]})",
      R"({"$not": 5})",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(Kept(text), kAll) << text;
  }
}

// The result is a filtered copy of the constructor's list: {9, 4, 3, 4} loses only 9 and keeps
// both entries for 4.
TEST(PreFilterCentroids, KeepsTheCallersOrderAndSubset) {
  const MetadataFilter filter(Maps(), {9, 4, 3, 4});
  EXPECT_EQ(filter.PreFilterCentroids(ParseFilters(R"({"color": {"$exists": true}})"), true),
            (std::vector<uint32_t>{4, 3, 4}));
  const MetadataFilter none(Maps(), {});
  EXPECT_TRUE(none.PreFilterCentroids(ParseFilters(R"({"color": "red"})"), true).empty());
}

TEST(PreFilterCentroids, FindsHashesOfAListGivenOutOfOrder) {
  std::vector<uint32_t> hashes;
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h"}) hashes.push_back(SummaryHash(s));
  // Reverse iterators sort in descending order, the opposite of what an ascending binary search
  // needs, so a lookup relying on the given order would miss hashes.
  std::sort(hashes.rbegin(), hashes.rend());
  const MetadataFilter filter({{"tag", {{1, {1, kE0, kE1, hashes}}}}}, {1});
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    EXPECT_EQ(filter.PreFilterCentroids(ParseFilters(json{{"tag", s}}.dump()), true),
              std::vector<uint32_t>{1})
        << s;
  }
}

TEST(PreFilterCentroids, UnlistedDollarPathsAreUnknown) {
  // Keys starting with '$' are never among the loaded paths.
  const MetadataFilter filter(Maps(), kAll);
  // In contrast to weight above, a missing summary for "$x" means undecided rather than absent, so
  // all centroids are kept.
  EXPECT_EQ(filter.PreFilterCentroids(json::parse(R"({"$and": [{"$x": {"$eq": 1}}]})"), true),
            kAll);
}

TEST(PreFilterCentroids, Errors) {
  testing::internal::CaptureStderr();
  try {
    Kept(R"({"price": {"$in": 15}})");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "$in/$nin requires an array");
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[CRITICAL] $in/$nin requires an array"),
            std::string::npos);

  const MetadataFilter filter(Maps(), kAll);
  testing::internal::CaptureStderr();
  EXPECT_THROW(filter.PreFilterCentroids(json::parse(R"({"a": 1, "b": 2})"), true),
               std::invalid_argument);
  testing::internal::GetCapturedStderr();
  EXPECT_THROW(filter.PreFilterCentroids(json::parse(R"({"$and": [5]})"), true),
               json::invalid_iterator);
  // 20 is the upper bound of centroid 3 and $gte includes it; centroid 9 has no price summary.
  EXPECT_TRUE(filter.CentroidMayMatch(json::parse(R"({"price": {"$gte": 20}})"), 3));
  EXPECT_FALSE(filter.CentroidMayMatch(json::parse(R"({"price": {"$gte": 20}})"), 9));
}

}  // namespace
