// The pre-filter may keep a list that holds no match but must never drop one
// that holds a match. Random small data sets and random filters over every
// operator; the seed is fixed (VELQUIN_FILTER_SEED overrides it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "filters/centroid_summary.h"
#include "filters/filter_document.h"
#include "filters/metadata_filter.h"
#include "filters/summary_builder.h"

namespace {

using nlohmann::json;
using namespace velquin_encrypted_index;

// List ids run from 0 to kLists - 1. The id set handed to the pre-filter further down is written
// out as {0, 1, 2, 3}, so both have to change together.
constexpr uint32_t kLists = 4;

// Draws metadata texts and filters from one engine, so a run is fixed by the seed and the order of
// calls. Adding or moving a draw changes what is generated after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, both ends included. n must be at least 1, since n - 1 wraps around
  // for 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

  json Number() {
    static const json numbers[] = {-2, -1, 0, 1, 2, 3, 0.5, 2.5, -1.5, 1e12,
                                   -9876543211.0, 9876543211.0,
                                   std::numeric_limits<uint64_t>::max()};
    return numbers[Pick(std::size(numbers))];
  }

  json Scalar() {
    switch (Pick(4)) {
      case 0: return Number();
      case 1: return std::vector<std::string>{"r", "g", "b", "", "rg"}[Pick(5)];
      case 2: return Chance(50);
      default: return nullptr;
    }
  }

  // Kinds 0 to 4 give a scalar, 5 an array and 6 an object. From depth 2 on only scalars are
  // drawn, which ends the recursion: Value() nests containers at most two deep, Value(1) at most
  // one.
  json Value(int depth = 0) {
    const size_t kind = Pick(depth < 2 ? 7 : 5);
    if (kind < 5) return Scalar();
    if (kind == 5) {
      json array = json::array();
      for (size_t i = Pick(4); i > 0; --i) array.push_back(Value(depth + 1));
      return array;
    }
    json object = json::object();
    if (Chance(70)) object["x"] = Value(depth + 1);
    if (Chance(40)) object["y"] = Value(depth + 1);
    if (Chance(25)) object[""] = Value(depth + 1);  // the empty key at any level
    return object;
  }

  // The empty text stands for an item without metadata: UpdateSummaries skips it and the test
  // evaluates it as an empty object.
  std::string Metadata() {
    if (Chance(5)) return "";
    if (Chance(3)) return Value().dump();  // top-level scalars and arrays
    json item = json::object();
    for (const char* field : {"a", "b", "t", "n", "d", "d.x", "$k", ""}) {
      if (Chance(55)) item[field] = Value();
    }
    if (Chance(30)) item["n"] = json{{"x", Value(1)}, {"y", Value(1)}};
    if (Chance(20)) item["t"] = json::array({Scalar(), Scalar()});
    return item.dump();
  }

  // Operands suit their operator: $in and $nin get an array, since a bare number there raises an
  // error, and the $regex patterns all compile. If both draws pick the same operator, the second
  // operand replaces the first and one condition remains.
  json Condition() {
    static const char* const ops[] = {"$eq", "$ne",     "$gt",    "$gte", "$lt",  "$lte",
                                      "$exists", "$regex", "$in", "$nin", "$type"};
    json condition = json::object();
    for (size_t n = Chance(80) ? 1 : 2; n > 0; --n) {
      const std::string op = ops[Pick(std::size(ops))];
      json operand;
      if (op == "$eq" || op == "$ne") {
        operand = Value(1);
      } else if (op == "$exists") {
        operand = Chance(50);
      } else if (op == "$regex") {
        operand = std::vector<std::string>{"^r", "g|b", ".", "^$", "r$"}[Pick(5)];
      } else if (op == "$in" || op == "$nin") {
        operand = json::array();
        for (size_t i = Pick(4); i > 0; --i) operand.push_back(Value(1));
      } else if (op == "$type") {
        operand = std::vector<std::string>{"string", "number", "boolean", "array", "object"}[Pick(5)];
      } else {
        operand = Chance(85) ? Number() : Scalar();
      }
      condition[op] = operand;
    }
    return condition;
  }

  // Logical operators stop at depth 3, which bounds the recursion. $not takes a single filter and
  // the others a list of zero to three, so empty $and, $or and $nor occur as well.
  json Filter(int depth = 0) {
    json filter = json::object();
    for (size_t n = Chance(85) ? 1 : 2; n > 0; --n) {
      if (depth < 3 && Chance(35)) {
        const std::string op = std::vector<std::string>{"$and", "$or", "$nor", "$not"}[Pick(4)];
        if (op == "$not") {
          filter[op] = Filter(depth + 1);
        } else {
          json items = json::array();
          for (size_t i = Pick(4); i > 0; --i) items.push_back(Filter(depth + 1));
          filter[op] = items;
        }
      } else {
        static const char* const fields[] = {"a", "b", "t", "n", "n.x", "n.y", "d.x",
                                             "$k", "zz", "t.x", "", ".x", ".", "n.", "..x"};
        // A bare value stands for equality; normalisation wraps it (under a
        // field path: a '$' key's object is read as a condition instead).
        const std::string field = fields[Pick(std::size(fields))];
        // For the empty field name, field[0] is the terminating null character, so the comparison
        // is well defined.
        filter[field] = field[0] == '$' || Chance(85) ? Condition() : Value(1);
      }
    }
    return filter;
  }

 private:
  std::mt19937 rng_;
};

// Folds one batch into the stored buffers, as an update of a trained index does.
void UpdateSummaries(const std::vector<std::pair<std::string, uint32_t>>& batch,
                     std::map<std::string, std::vector<uint8_t>>& store) {
  // The set yields each path once in sorted order, and fields, buffers and merged rely on that
  // order: position j means the same path in each.
  std::set<std::string> paths;
  MetadataSummary summary;
  for (const auto& [text, list] : batch) {
    if (text.empty()) continue;
    RetrieveKeysAndMetadataCentroidMap(json::parse(text), paths, list, summary, "");
  }
  const std::vector<std::string> fields(paths.begin(), paths.end());
  std::vector<std::vector<uint8_t>> buffers;
  // store[f] creates an empty buffer for a path seen for the first time, which keeps one buffer
  // per field. Stored paths absent from this batch are not touched.
  for (const std::string& f : fields) buffers.push_back(store[f]);
  const auto merged = MergeCentroidMetadataMaps(fields, buffers, summary);
  for (size_t j = 0; j < fields.size(); ++j) store[fields[j]] = merged[j];
}

TEST(PreFilterSoundness, NeverDropsAListHoldingAMatch) {
  uint32_t seed = 20240611;
  if (const char* env = std::getenv("VELQUIN_FILTER_SEED")) seed = std::strtoul(env, nullptr, 10);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator gen(seed);

  size_t matched_lists = 0, dropped_lists = 0;
  for (int dataset = 0; dataset < 2000; ++dataset) {
    std::vector<std::pair<std::string, uint32_t>> items;
    for (uint32_t list = 0; list < kLists; ++list) {
      for (size_t i = gen.Pick(5); i > 0; --i) items.emplace_back(gen.Metadata(), list);
    }
    // Items were added list by list. Shuffling spreads a list over both halves, so the second
    // update has to merge into summaries the first one stored.
    std::shuffle(items.begin(), items.end(), std::mt19937(seed + dataset));
    std::map<std::string, std::vector<uint8_t>> store;
    const size_t half = items.size() / 2;
    UpdateSummaries({items.begin(), items.begin() + half}, store);
    UpdateSummaries({items.begin() + half, items.end()}, store);

    std::vector<json> parsed;
    for (const auto& item : items) parsed.push_back(item.first.empty() ? json::object()
                                                                       : json::parse(item.first));
    for (int f = 0; f < 10; ++f) {
      json filter = gen.Filter();
      // Generated filters may hold bare values or two keys in one object. The paths, the
      // pre-filter and the exact evaluation all use the normalised result.
      NormalizeFilters(filter);
      const std::vector<std::string> paths = GetFilterFields(filter);
      std::vector<std::string> stored_paths;
      std::vector<std::vector<uint8_t>> buffers;
      for (const std::string& p : paths) {
        const auto it = store.find(p);
        if (it == store.end() || it->second.empty()) continue;
        stored_paths.push_back(p);
        buffers.push_back(it->second);
      }
      const MetadataFilter prefilter(ConvertBuffersToCentroidMaps(stored_paths, buffers),
                                     {0, 1, 2, 3});
      const std::vector<uint32_t> kept = prefilter.PreFilterCentroids(filter, false);
      const std::set<uint32_t> kept_set(kept.begin(), kept.end());

      std::set<uint32_t> lists_with_match;
      for (size_t i = 0; i < items.size(); ++i) {
        if (MetadataFilter::EvaluateFilter(filter, parsed[i])) {
          lists_with_match.insert(items[i].second);
        }
      }
      for (uint32_t list : lists_with_match) {
        // Checked in one direction only: a kept list without a match is allowed. The message, with
        // its lambda, is evaluated only when the assertion fails.
        ASSERT_TRUE(kept_set.count(list))
            << "list " << list << " dropped for " << filter.dump() << "\nitems of the list:\n"
            << [&] {
                 std::string s;
                 for (const auto& item : items) {
                   if (item.second == list) s += "  " + item.first + "\n";
                 }
                 return s;
               }();
      }
      matched_lists += lists_with_match.size();
      dropped_lists += kLists - kept.size();
    }
  }
  // Both sides of the property were exercised.
  EXPECT_GT(matched_lists, 1000u);
  // A pre-filter that kept every list would pass all the assertions above but leave this count at
  // 0. The run makes 2000 * 10 * 4 = 80000 list decisions.
  EXPECT_GT(dropped_lists, 1000u);
}

}  // namespace
