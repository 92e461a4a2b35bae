#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "filters/centroid_list_generated.h"
#include "filters/centroid_summary.h"
#include "filters/summary_builder.h"
#include "foundation/logger.h"

namespace {

using nlohmann::json;
using namespace velquin_encrypted_index;

uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

CentroidSummary S(uint32_t id, double min, double max, std::vector<uint32_t> hashes = {}) {
  return CentroidSummary{id, min, max, std::move(hashes)};
}

constexpr double kE0 = kEmptyPairMin, kE1 = kEmptyPairMax;        // no number seen
constexpr double kN0 = kNoNumberPairMin, kN1 = kNoNumberPairMax;  // string or boolean

struct Built {
  std::set<std::string> paths;
  MetadataSummary summary;
};

Built Build(const std::vector<std::pair<std::string, uint32_t>>& items) {
  Built b;
  for (const auto& [text, centroid] : items) {
    RetrieveKeysAndMetadataCentroidMap(json::parse(text), b.paths, centroid, b.summary, "");
  }
  return b;
}

TEST(ItemSummaries, ItemExample) {
  const Built b =
      Build({{R"({"price": 10, "color": "red", "tags": ["a", 3, true], "dims": {"w": 2}})", 7}});
  EXPECT_EQ(b.paths, (std::set<std::string>{"color", "dims", "dims.w", "price", "tags"}));
  const MetadataSummary expected = {
      {"price", {S(7, 10, 10)}},
      {"color", {S(7, kN0, kN1, {Crc("red")})}},
      {"tags", {S(7, 3, 3, {Crc(R"(["a",3,true])"), Crc("a"), Crc("true")})}},
      {"dims", {S(7, kE0, kE1)}},
      {"dims.w", {S(7, 2, 2)}},
  };
  EXPECT_EQ(b.summary, expected);
}

TEST(ItemSummaries, ArraysScalarsAndNestedObjects) {
  Built b = Build({{R"([{"a": 1}, {"b": "x"}])", 1}, {"5", 1}, {"\"x\"", 1}, {"null", 1}});
  EXPECT_EQ(b.paths, (std::set<std::string>{"a", "b"}));

  b = Build({{R"({"items": [{"sku": "x"}, {"sku": "y"}]})", 2}});
  EXPECT_EQ(b.paths, (std::set<std::string>{"items", "items.sku"}));
  EXPECT_EQ(b.summary["items"],
            (std::vector{S(2, kE0, kE1, {Crc(R"([{"sku":"x"},{"sku":"y"}])")})}));
  EXPECT_EQ(b.summary["items.sku"],
            (std::vector{S(2, kN0, kN1, {Crc("x")}), S(2, kN0, kN1, {Crc("y")})}));

  // Non-ASCII text is hashed as its UTF-8 bytes, in the array text too; a
  // dotted key gives the same path as the nesting it looks like.
  b = Build({{R"({"t": ["\u00e9", false, null, [1], {"k": 2}, 1e12, -4], "a.b": null, "a": {"b": 1}})",
              3}});
  EXPECT_EQ(b.summary["t"],
            (std::vector{S(3, -4, 1e12,
                           {Crc("[\"\xC3\xA9\",false,null,[1],{\"k\":2},1000000000000.0,-4]"),
                            Crc("\xC3\xA9"), Crc("false")})}));
  EXPECT_EQ(b.summary["a.b"], (std::vector{S(3, 1, 1), S(3, kE0, kE1)}));
  EXPECT_EQ(b.summary["t.k"], (std::vector{S(3, 2, 2)}));
}

TEST(ItemSummaries, ArrayRangeNeverReadsAsAStringRange) {
  const Built b = Build({{R"({"n": [-9876543211.0, 9876543211.0]})", 0}});
  const CentroidSummary& s = b.summary.at("n").front();
  EXPECT_FALSE(s.HasNoNumberPair());
  EXPECT_LE(s.min, kNoNumberPairMin);
  EXPECT_EQ(s.max, kNoNumberPairMax);
}

TEST(ItemSummaries, ErrorsCarryOnePrefixPerLevel) {
  json metadata = json::parse(R"({"a": {"b": []}, "z": 1})");
  metadata["a"]["b"].push_back(std::string("\xFF"));  // not UTF-8: the array cannot be written
  std::set<std::string> paths;
  MetadataSummary summary;
  testing::internal::CaptureStderr();
  try {
    RetrieveKeysAndMetadataCentroidMap(metadata, paths, 1, summary, "");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string prefix = "Error while retrieving keys and metadata centroid map: ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix + prefix + "[json.exception.type_error.316]", 0),
              0u)
        << e.what();
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[CRITICAL] Error while retrieving keys"), std::string::npos);
  EXPECT_EQ(paths, (std::set<std::string>{"a", "a.b"}));
}

// The two-entry map {0: (1.5, 2.5, [1, 3]), 5: (no-number pair, no hashes)}:
// entry 0 omits centroid_id, entry 5 omits min and max.
// Layout: root offset 12; root vtable at 6; root table at 12 (entries at 20:
// two offsets, to the tables at 72 and 44); vtable of entry 5 at 32
// (centroid_id, value_hashes); entry 5 at 44 (id 5, empty hashes at 56);
// vtable of entry 0 at 60 (value_hashes, min, max); entry 0 at 72 (hashes at
// 100, min 1.5 at 80, max 2.5 at 88); the hashes 1, 3 at 100.
const std::vector<uint8_t> kGoldenTwoEntries = {
    0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x08, 0x00, 0x04, 0x00,
    0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x30, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x0c, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x0c, 0x00, 0x00, 0x00,
    0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0c, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x08, 0x00, 0x10, 0x00, 0x04, 0x00,
    0x0c, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xf8, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40,
    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00,
};

const CentroidMap kTwoEntries = {{0, S(0, 1.5, 2.5, {1, 3})}, {5, S(5, kN0, kN1)}};

TEST(CentroidList, GoldenBufferOfATwoEntryMap) {
  const std::vector<uint8_t> bytes = SerializeCentroidList(kTwoEntries);
  std::string hex;
  for (uint8_t b : bytes) {
    char cell[8];
    std::snprintf(cell, sizeof(cell), "0x%02x, ", b);
    hex += cell;
  }
  EXPECT_EQ(bytes, kGoldenTwoEntries) << hex;
  EXPECT_EQ(DecodeCentroidList(kGoldenTwoEntries), kTwoEntries);

  // Defaults are not written: the entries' tables miss exactly those fields.
  const auto* root = summary_fb::GetCentroidList(kGoldenTwoEntries.data());
  ASSERT_EQ(root->entries()->size(), 2u);
  // Generated tables derive privately from flatbuffers::Table.
  const auto* first = reinterpret_cast<const flatbuffers::Table*>(root->entries()->Get(0));
  const auto* second = reinterpret_cast<const flatbuffers::Table*>(root->entries()->Get(1));
  EXPECT_FALSE(first->CheckField(summary_fb::CentroidSummary::VT_CENTROID_ID));
  EXPECT_TRUE(first->CheckField(summary_fb::CentroidSummary::VT_MIN));
  EXPECT_TRUE(second->CheckField(summary_fb::CentroidSummary::VT_CENTROID_ID));
  EXPECT_FALSE(second->CheckField(summary_fb::CentroidSummary::VT_MIN));
  EXPECT_FALSE(second->CheckField(summary_fb::CentroidSummary::VT_MAX));
  EXPECT_TRUE(second->CheckField(summary_fb::CentroidSummary::VT_VALUE_HASHES));
}

std::vector<uint8_t> Finish(flatbuffers::FlatBufferBuilder& builder,
                            flatbuffers::Offset<summary_fb::CentroidList> root) {
  builder.Finish(root);
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(CentroidList, ReadingRules) {
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<summary_fb::CentroidSummary>> entries = {
      summary_fb::CreateCentroidSummary(builder, 4, 1, 2),
      summary_fb::CreateCentroidSummary(builder, 4, 7, 9,
                                        builder.CreateVector(std::vector<uint32_t>{9, 2})),
  };
  const std::vector<uint8_t> duplicate =
      Finish(builder, summary_fb::CreateCentroidList(builder, builder.CreateVector(entries)));
  // The later entry wins; its hashes come back ascending for bisection.
  EXPECT_EQ(DecodeCentroidList(duplicate), (CentroidMap{{4, S(4, 7, 9, {2, 9})}}));

  flatbuffers::FlatBufferBuilder bare;
  EXPECT_EQ(DecodeCentroidList(Finish(bare, summary_fb::CreateCentroidList(bare))), CentroidMap{});
  EXPECT_EQ(DecodeCentroidList({}), CentroidMap{});
}

// A stored buffer that the writer would not produce (defaults forced into
// every table), so that returning stored bytes differs from re-encoding.
std::vector<uint8_t> StoredWithForcedDefaults(const CentroidMap& map) {
  flatbuffers::FlatBufferBuilder builder;
  builder.ForceDefaults(true);
  std::vector<flatbuffers::Offset<summary_fb::CentroidSummary>> entries;
  for (const auto& [id, s] : map) {
    entries.push_back(summary_fb::CreateCentroidSummary(builder, id, s.min, s.max,
                                                        builder.CreateVector(s.value_hashes)));
  }
  return Finish(builder, summary_fb::CreateCentroidList(builder, builder.CreateVector(entries)));
}

TEST(MergeCentroidMetadataMaps, KeepsCoveredBuffersAndWidensTheRest) {
  std::vector<uint32_t> sorted = {Crc("red"), Crc("blue")};
  std::sort(sorted.begin(), sorted.end());
  // Entry 0 holds only default values, which the forced defaults write out.
  const CentroidSummary zero = S(0, kN0, kN1);
  const CentroidMap stored_sorted = {{0, zero}, {3, S(3, 10, 20, sorted)}};
  const std::vector<uint8_t> bytes = StoredWithForcedDefaults(stored_sorted);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> items;  // metadata of field "f", centroid
    bool keeps_bytes;
    CentroidMap merged;  // when re-encoded
  };
  const std::vector<Case> cases = {
      {"number inside the range", {{R"({"f": 15})", 3}, {R"({"f": 10})", 3}}, true, {}},
      {"null and object are covered", {{R"({"f": null})", 3}, {R"({"f": {"x": 1}})", 3}}, true, {}},
      {"number above the range widens", {{R"({"f": 25})", 3}}, false,
       {{0, zero}, {3, S(3, 10, 25, sorted)}}},
      {"number below the range widens", {{R"({"f": -1.5})", 3}}, false,
       {{0, zero}, {3, S(3, -1.5, 20, sorted)}}},
      {"known string re-encodes unchanged", {{R"({"f": "red"})", 3}}, false, stored_sorted},
      {"new string adds its hash", {{R"({"f": "green"})", 3}}, false,
       {{0, zero}, {3, [&] {
           auto h = sorted;
           h.push_back(Crc("green"));
           std::sort(h.begin(), h.end());
           return S(3, 10, 20, h);
         }()}}},
      {"new centroid gets an entry", {{R"({"f": null})", 8}}, false,
       {{0, zero}, {3, S(3, 10, 20, sorted)}, {8, S(8, kE0, kE1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> paths;
    MetadataSummary summary;
    for (const auto& [text, centroid] : c.items) {
      RetrieveKeysAndMetadataCentroidMap(json::parse(text), paths, centroid, summary, "");
    }
    const auto out = MergeCentroidMetadataMaps({"f"}, {bytes}, summary);
    ASSERT_EQ(out.size(), 1u);
    if (c.keeps_bytes) {
      EXPECT_EQ(out[0], bytes);
    } else {
      EXPECT_NE(out[0], bytes);
      EXPECT_EQ(out[0], SerializeCentroidList(c.merged)) << "writer's bytes";
      EXPECT_EQ(DecodeCentroidList(out[0]), c.merged);
    }
  }
}

TEST(MergeCentroidMetadataMaps, IntoEmptyBuffers) {
  Built b = Build({
      {R"({"n": 5, "s": "x", "big": 1e12, "neg": -1e12})", 1},
      {R"({"n": 2, "s": "y", "s2": true})", 1},
      {R"({"n": 9, "s": "x"})", 4},
  });
  const std::vector<std::string> fields = {"big", "n", "neg", "none", "s", "s2"};
  const std::vector<std::vector<uint8_t>> empty(fields.size());
  const auto out = MergeCentroidMetadataMaps(fields, empty, b.summary);
  ASSERT_EQ(out.size(), fields.size());
  std::vector<uint32_t> xy = {Crc("x"), Crc("y")};
  std::sort(xy.begin(), xy.end());
  // Accumulation starts from the empty pair.
  EXPECT_EQ(DecodeCentroidList(out[0]), (CentroidMap{{1, S(1, 9876543211.0, 1e12)}}));
  EXPECT_EQ(DecodeCentroidList(out[1]), (CentroidMap{{1, S(1, 2, 5)}, {4, S(4, 9, 9)}}));
  EXPECT_EQ(DecodeCentroidList(out[2]), (CentroidMap{{1, S(1, -1e12, -9876543211.0)}}));
  EXPECT_TRUE(out[3].empty()) << "a field without new entries keeps its (empty) buffer";
  EXPECT_EQ(DecodeCentroidList(out[4]),
            (CentroidMap{{1, S(1, kE0, kE1, xy)}, {4, S(4, kE0, kE1, {Crc("x")})}}));
  EXPECT_EQ(DecodeCentroidList(out[5]), (CentroidMap{{1, S(1, kE0, kE1, {Crc("true")})}}));
}

std::vector<std::vector<uint8_t>> DamagedBuffers() {
  const std::vector<uint8_t> good = SerializeCentroidList(kTwoEntries);
  std::vector<std::vector<uint8_t>> damaged;
  damaged.emplace_back(good.begin(), good.begin() + good.size() / 2);  // truncated
  damaged.emplace_back(good.begin(), good.begin() + 3);                // shorter than an offset
  std::vector<uint8_t> root = good;
  root[3] ^= 0x40;  // root offset far beyond the end
  damaged.push_back(root);
  // Every vector's length field: the hashes and the entries.
  for (size_t at : {size_t{0}, size_t{1}}) {
    std::vector<uint8_t> length = good;
    const auto* list = summary_fb::GetCentroidList(length.data());
    const uint8_t* field =
        at == 0 ? reinterpret_cast<const uint8_t*>(list->entries())
                : reinterpret_cast<const uint8_t*>(list->entries()->Get(0)->value_hashes());
    length[field - length.data() + 2] ^= 0x10;  // length += 2^20
    damaged.push_back(length);
  }
  return damaged;
}

TEST(StoredBuffers, DamagedBuffersAreRefusedBeforeDecoding) {
  for (const auto& bad : DamagedBuffers()) {
    SCOPED_TRACE(bad.size());
    EXPECT_THROW(DecodeCentroidList(bad), std::runtime_error);

    testing::internal::CaptureStderr();
    try {
      ConvertBuffersToCentroidMaps({"color"}, {bad});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "Error while converting buffer to map of centroid map: Metadata summary buffer "
                    "for field 'color' failed verification",
                    0),
                0u)
          << e.what();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[CRITICAL] Error while converting"),
              std::string::npos);

    // A merge never replaces damaged bytes: it fails and returns nothing.
    Built b = Build({{R"({"color": "red"})", 0}});
    testing::internal::CaptureStderr();
    EXPECT_THROW(MergeCentroidMetadataMaps({"color"}, {bad}, b.summary), std::runtime_error);
    testing::internal::GetCapturedStderr();
  }
}

TEST(StoredBuffers, ArbitraryCorruptionNeverCrashesDecoding) {
  // Each single-byte change either fails verification or decodes to some
  // map; run under AddressSanitizer, neither may read out of bounds.
  const std::vector<uint8_t> good = SerializeCentroidList(kTwoEntries);
  size_t refused = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> bad = good;
      bad[i] ^= mask;
      try {
        DecodeCentroidList(bad);
      } catch (const std::runtime_error&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(ConvertBuffersToCentroidMaps, SkipsEmptyBuffersWithAWarning) {
  const std::vector<uint8_t> color = SerializeCentroidList(kTwoEntries);
  velquin::CurrentLogger()->configure("warning", false);  // console: WARNING to stdout
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const CentroidMetadataMap maps = ConvertBuffersToCentroidMaps({"color", "size"}, {color, {}});
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  velquin::CurrentLogger()->configure("error", false);
  EXPECT_EQ(maps, (CentroidMetadataMap{{"color", kTwoEntries}}));
  const std::string warning = "Warning: Empty metadata buffer for field 'size'.\n";
  EXPECT_EQ(err, warning) << "the direct line on standard error";
  EXPECT_NE(out.find("[WARNING] " + warning), std::string::npos) << "the log line: " << out;

  flatbuffers::FlatBufferBuilder bare;
  const auto no_entries = Finish(bare, summary_fb::CreateCentroidList(bare));
  EXPECT_EQ(ConvertBuffersToCentroidMaps({"x"}, {no_entries}),
            (CentroidMetadataMap{{"x", CentroidMap{}}}));
}

}  // namespace
