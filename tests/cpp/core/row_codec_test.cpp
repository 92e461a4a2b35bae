/*
 * Pins the byte layout of a packed row and how the decoders treat rows that break it. Parallel
 * columns of ids, tokens, payloads and metadata go through PackRows into one byte string per item,
 * and UnpackRows or RowsToItems turn those back into columns or items. A hand-written reference
 * row anchors both directions, so an error made alike in packing and reading still shows. One
 * table of damaged rows feeds both decoders, which answer differently: UnpackRows keeps a place
 * for each row, RowsToItems drops what is not whole. Tests of refusals swap the global core logger
 * for the length of a scope.
 */
#include "core/row_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace velquin_encrypted_index {
namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Least significant byte first, by shifts, so the expected bytes do not depend on the host's byte
// order: U32(100) gives 64 00 00 00 in hex.
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Taking an initializer list of Bytes lets a test mix U32 and Text calls with bare lists such as
// {1, 2, 3, 4} in one expected row.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The row of id "abc", token 5, payload 01 02 03 04 and metadata "{}".
const Bytes kAbcRow = {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63,
                       0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x7b, 0x7d};

// Routes the core logger to a console logger of its own for one test and
// collects what it writes to standard error (where ERROR lines go).
class CoreLogScope {
 public:
  // Swapping the pointer atomically hands back the logger that was installed before, which the
  // destructor needs to restore.
  CoreLogScope() : previous_(velquin::core_logger.exchange(&logger_)) {
    logger_.configure("error", false);
    ::testing::internal::CaptureStderr();
  }
  // GoogleTest allows one stderr capture at a time, so a capture that Text() did not end is ended
  // here, or the next scope could not start its own. The old logger goes back before logger_ is
  // destroyed.
  ~CoreLogScope() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
    velquin::core_logger.store(previous_);
  }
  // Reading the captured text also ends the capture, so call this once per scope; taken_ keeps the
  // destructor from ending it again.
  std::string Text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  // Must stay declared before previous_: members are built in this order, so the logger exists by
  // the time the initializer of previous_ publishes its address.
  velquin::Logger logger_;
  velquin::Logger* previous_;
  bool taken_ = false;
};

// The reference row is 12 bytes of fixed fields plus 3 of id, 4 of payload and 2 of metadata, 21
// in all. The metadata length comes first although the metadata itself comes last.
TEST(PackRows, WritesTheDocumentedLayout) {
  const DenseMatrix<uint8_t> payloads(Bytes{1, 2, 3, 4}, 4);
  const Rows rows = PackRows({"abc"}, {5}, payloads, 0, 1, MetadataToBytes({"{}"}), 4);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], kAbcRow);

  // No metadata: 12 + L + P bytes with M = 0.
  const Rows bare = PackRows({"abc"}, {5}, payloads, 0, 1, {Bytes{}}, 4);
  EXPECT_EQ(bare[0], Cat({U32(0), U32(3), Text("abc"), U32(5), {1, 2, 3, 4}}));
}

TEST(PackRows, TakesTheBatchSliceOfThePayloadMatrix) {
  // Rows 1 and 2 of a three-row matrix, with an empty id and an empty payload
  // width elsewhere covered by the round trip below.
  const DenseMatrix<uint8_t> payloads(Bytes{10, 11, 20, 21, 30, 31}, 2);
  // Only the payload matrix is indexed from start_row; ids, tokens and metadata are indexed from
  // 0. So ids[0] is paired with matrix row 1, the bytes 20 and 21. The second token is the largest
  // 32-bit value and must survive whole.
  const Rows rows =
      PackRows({"", "b"}, {7, 0xFFFFFFFFu}, payloads, 1, 2, MetadataToBytes({"m", ""}), 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Cat({U32(1), U32(0), U32(7), {20, 21}, Text("m")}));
  EXPECT_EQ(rows[1], Cat({U32(0), U32(1), Text("b"), U32(0xFFFFFFFFu), {30, 31}}));
}

TEST(PackRows, EmptyBatchGivesNoRows) {
  const DenseMatrix<uint8_t> payloads(Bytes{1, 2, 3, 4}, 4);
  EXPECT_TRUE(PackRows({}, {}, payloads, 0, 0, {}, 4).empty());
  // A start equal to the row count is accepted when no rows are asked for; a start past the count
  // is refused even then, as a case of the next test shows.
  EXPECT_TRUE(PackRows({}, {}, payloads, 1, 0, {}, 4).empty());
  EXPECT_TRUE(PackRows({}, {}, DenseMatrix<uint8_t>(), 0, 0, {}, 0).empty());
}

// Each case breaks one condition and leaves the others met, so dropping a single check in PackRows
// makes the case of that name fail.
TEST(PackRows, RefusesMismatchedSizesAndRanges) {
  const DenseMatrix<uint8_t> payloads(Bytes(8, 0), 4);  // two rows
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<uint32_t> tokens;
    uint64_t start_row;
    uint64_t num_rows;
    size_t metadata_count;
  };
  // In the last case start plus count is 2^64 - 1 + 1, which wraps to 0. A check that merely
  // compares the sum with the 2 rows present would let it through.
  const std::vector<Case> cases = {
      {"ids short", {"a"}, {0, 0}, 0, 2, 2},
      {"metadata short", {"a", "b"}, {0, 0}, 0, 2, 1},
      {"tokens short", {"a", "b"}, {0}, 0, 2, 2},
      {"one past the matrix", {"a", "b"}, {0, 0}, 1, 2, 2},
      {"start beyond the matrix", {}, {}, 3, 0, 0},
      {"range that would wrap", {"a"}, {0}, ~uint64_t{0}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scope for each case keeps the message of an earlier case from satisfying the match of
    // a later one.
    CoreLogScope log;
    try {
      PackRows(c.ids, c.tokens, payloads, c.start_row, c.num_rows, Rows(c.metadata_count), 4);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Mismatched sizes for inputs or invalid row range");
    }
    // The exception carries only the short sentence, while the log line adds a full stop and the
    // sizes involved. The row count is fixed at 2 because the cases share one matrix.
    const std::string expected =
        "Mismatched sizes for inputs or invalid row range.\nnum_rows: " +
        std::to_string(c.num_rows) + "\nitem_ids.size(): " + std::to_string(c.ids.size()) +
        "\nmetadata.size(): " + std::to_string(c.metadata_count) +
        "\ninput_tokens.size(): " + std::to_string(c.tokens.size()) +
        "\nstart_row: " + std::to_string(c.start_row) + "\npayloads.rows(): 2";
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR] " + expected));
  }
}

// The row range and the column sizes are all valid here, so only the comparison of the matrix
// width 4 with the expected 8 can refuse the call.
TEST(PackRows, RefusesAPayloadWidthOtherThanTheIndexOne) {
  const DenseMatrix<uint8_t> payloads(Bytes(8, 0), 4);
  CoreLogScope log;
  try {
    PackRows({"a"}, {0}, payloads, 0, 1, Rows(1), 8);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Payload column size does not match expected payload size");
  }
  EXPECT_THAT(log.Text(),
              HasSubstr("Payload column size does not match expected payload size.\n"
                        "Payload columns: 4\nExpected payload size: 8"));
}

TEST(PackRows, RefusesAMatrixWhoseDataIsShorterThanItsShape) {
  DenseMatrix<uint8_t> payloads(Bytes(8, 0), 4);
  // By its shape alone, row 2 is in range. It would span bytes 8 to 11 of an 8-byte buffer, so the
  // data size has to be checked as well as the row count.
  payloads.rows = 3;  // claims a row it does not hold
  CoreLogScope log;
  EXPECT_THROW(PackRows({"a"}, {0}, payloads, 2, 1, Rows(1), 4), std::invalid_argument);
}

TEST(UnpackRows, ReadsRowsAndStandsInForEmptyOnes) {
  // Width 0 asks UnpackRows to derive the width from the rows: the reference row gives 21 - 12 - 3
  // - 2 = 4. Both passes must therefore end with the same matrix.
  for (uint64_t width : {uint64_t{4}, uint64_t{0}}) {
    SCOPED_TRACE(width);
    const CandidateSet set = UnpackRows({kAbcRow, Bytes{}}, width);
    EXPECT_THAT(set.item_ids, ElementsAre("abc", ""));
    // The empty row yields token 0 and, below, four zero payload bytes, so that index i means the
    // same row in each column.
    EXPECT_THAT(set.token_indices, ElementsAre(5u, 0u));
    EXPECT_EQ(set.payloads.rows, 2u);
    EXPECT_EQ(set.payloads.cols, 4u);
    EXPECT_THAT(set.payloads.data, ElementsAre(1, 2, 3, 4, 0, 0, 0, 0));
    EXPECT_THAT(set.metadata, ElementsAre("{}", ""));
  }
}

TEST(UnpackRows, RowsWithoutPayloadGiveAnEmptyMatrix) {
  const DenseMatrix<uint8_t> none(uint64_t{2}, uint64_t{0});
  const Rows rows = PackRows({"a", "b"}, {1, 2}, none, 0, 2, MetadataToBytes({"x", ""}), 0);
  const CandidateSet set = UnpackRows(rows, 0);
  EXPECT_THAT(set.item_ids, ElementsAre("a", "b"));
  EXPECT_THAT(set.metadata, ElementsAre("x", ""));
  // With no payload the matrix drops to 0 by 0 although two items were read, so take the number of
  // items from item_ids and not from payloads.rows.
  EXPECT_EQ(set.payloads.rows, 0u);
  EXPECT_EQ(set.payloads.cols, 0u);
  EXPECT_TRUE(set.payloads.data.empty());

  const CandidateSet empty = UnpackRows({}, 0);
  EXPECT_TRUE(empty.item_ids.empty());
  EXPECT_EQ(empty.payloads.cols, 0u);
}

// Rows whose lengths do not fit them. With width 4 (the index's own), each is
// read without touching a byte beyond its end.
struct DamagedRow {
  const char* name;
  Bytes row;
  bool item_row;          // id and token readable
  std::string id;         // as UnpackRows reads it
  uint32_t token;
  Bytes payload;          // 4 bytes as UnpackRows reads them
  std::string metadata;   // as UnpackRows reads it
};

// Ordered by where the damage starts. The first five rows end before a whole token, so nothing in
// them is used. The last three keep id and token: one loses its payload to zeros, two keep the
// payload and lose only the metadata.
std::vector<DamagedRow> DamagedRows() {
  const Bytes zeros(4, 0);
  // The lengths of 2^32 - 1 catch sums done in 32 bits. For the id case, 12 + 4294967295 wraps to
  // 11, exactly the size of that row, so the row would seem to fit.
  return {
      {"five bytes", Bytes(5, 0xAB), false, "", 0, zeros, ""},
      {"lengths only", Cat({U32(0), U32(0)}), false, "", 0, zeros, ""},
      {"id length past the end", Cat({U32(0), U32(100), Text("abc"), U32(5)}), false, "", 0,
       zeros, ""},
      {"id length 2^32-1", Cat({U32(0), U32(0xFFFFFFFFu), Text("abc")}), false, "", 0, zeros,
       ""},
      {"token cut short", Cat({U32(0), U32(3), Text("abc"), {5, 0}}), false, "", 0, zeros, ""},
      {"payload cut short", Cat({U32(0), U32(3), Text("abc"), U32(5), {1, 2}}), true, "abc", 5,
       zeros, ""},
      {"metadata length past the end",
       Cat({U32(50), U32(3), Text("abc"), U32(5), {1, 2, 3, 4}, Text("{}")}), true, "abc", 5,
       {1, 2, 3, 4}, ""},
      {"metadata length 2^32-1",
       Cat({U32(0xFFFFFFFFu), U32(1), Text("a"), U32(9), {1, 2, 3, 4}}), true, "a", 9,
       {1, 2, 3, 4}, ""},
  };
}

TEST(UnpackRows, DamagedRowsDecodeWithinTheirBytes) {
  for (const DamagedRow& c : DamagedRows()) {
    SCOPED_TRACE(c.name);
    // IsItemRow asks only for a readable id and token, so it accepts rows whose payload or
    // metadata is cut.
    EXPECT_EQ(IsItemRow(c.row), c.item_row);
    const CandidateSet set = UnpackRows({c.row, kAbcRow}, 4);
    ASSERT_EQ(set.item_ids.size(), 2u);
    EXPECT_EQ(set.item_ids[0], c.id);
    EXPECT_EQ(set.token_indices[0], c.token);
    EXPECT_EQ(Bytes(set.payloads.row(0), set.payloads.row(0) + 4), c.payload);
    EXPECT_EQ(set.metadata[0], c.metadata);
    // The good row after it is unaffected.
    EXPECT_EQ(set.item_ids[1], "abc");
    EXPECT_EQ(Bytes(set.payloads.row(1), set.payloads.row(1) + 4), Bytes({1, 2, 3, 4}));
  }
}

TEST(UnpackRows, DamagedRowsDoNotSetTheDerivedWidth) {
  // A row whose id length points past its end must not be taken for a row
  // with a long payload.
  const Bytes bogus = Cat({U32(0), U32(100), Bytes(30, 7)});
  const CandidateSet set = UnpackRows({bogus, Bytes{}, kAbcRow}, 0);
  EXPECT_EQ(set.payloads.cols, 4u);
  EXPECT_THAT(set.item_ids, ElementsAre("", "", "abc"));
}

TEST(RowsToItems, SkipsRowsWithoutAWholeItem) {
  Rows rows = {kAbcRow, Bytes{}, Bytes(5, 1)};
  for (const DamagedRow& c : DamagedRows()) rows.push_back(c.row);
  Rows contents(rows.size(), Bytes{9});
  const std::vector<Item> items = RowsToItems(MaskFromBits(9), rows, contents, 4);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "abc");
  EXPECT_THAT(items[0].vector, ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(items[0].metadata.empty());
  EXPECT_TRUE(items[0].contents.empty());
  EXPECT_EQ(contents[0], Bytes{9});  // contents not asked for stay with the caller
}

TEST(RowsToItems, EveryMaskFillsExactlyItsFields) {
  for (uint32_t bits : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u,
                        16u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bits);
    // Values above 15 count as all four fields. That includes 16, which has none of the four low
    // bits set.
    const uint32_t effective = bits > 15 ? 15 : bits;
    // The empty row in the middle shows that contents are looked up by row number, not by item
    // number: items[1] comes from rows[2] and so takes contents[2].
    const Rows rows = {kAbcRow, Bytes{}, kAbcRow};
    Rows contents = {Text("first"), Text("unused"), Bytes{}};
    const std::vector<Item> items =
        RowsToItems(static_cast<ItemIncludeMask>(bits), rows, contents, 4);
    // Mask 0 still gives one item for each whole row, with its fields empty.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, effective & 1 ? "abc" : "");
    EXPECT_EQ(items[0].metadata, effective & 2 ? "{}" : "");
    EXPECT_EQ(items[0].contents, effective & 4 ? Text("first") : Bytes{});
    EXPECT_EQ(items[0].vector, effective & 8 ? Bytes({1, 2, 3, 4}) : Bytes{});
    // Moved out when taken; the empty row's contents are never touched.
    EXPECT_EQ(contents[0], effective & 4 ? Bytes{} : Text("first"));
    EXPECT_EQ(contents[1], Text("unused"));
    EXPECT_TRUE(items[1].contents.empty());
  }
}

TEST(RowsToItems, RepeatedRowsAndFewerContentsThanRows) {
  const Rows rows = {kAbcRow, kAbcRow, kAbcRow};
  // One entry for three rows: rows past the end of contents must get empty contents instead of
  // reading beyond the vector. Equal rows are not merged.
  Rows contents = {Text("c0")};
  const std::vector<Item> items = RowsToItems(MaskFromBits(15), rows, contents, 4);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].contents, Text("c0"));
  EXPECT_TRUE(items[1].contents.empty());
  EXPECT_TRUE(items[2].contents.empty());
  EXPECT_EQ(items[2].id, "abc");
}

TEST(IncludeCodesToMask, MapsGetCodes) {
  // The id bit is set in each case. Code 0 adds 8, 1 adds 2 and 2 adds 4, so {0, 2} gives 1 + 8 +
  // 4 = 13. Unknown codes add nothing, a repeated code counts once, and an empty list asks for
  // everything.
  const struct {
    std::vector<int32_t> codes;
    uint32_t mask;
  } cases[] = {
      {{}, 15}, {{1}, 3}, {{0, 2}, 13}, {{7}, 1}, {{-1, 3}, 1}, {{0, 0}, 9}, {{2, 1, 0}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.codes));
    EXPECT_EQ(static_cast<uint32_t>(IncludeCodesToMask(c.codes)), c.mask);
  }
}

// Whatever a row holds, the decoders stay inside it (the suite runs under
// AddressSanitizer) and keep their columns parallel.
TEST(RowDecoders, ArbitraryBytesStayInBounds) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    Rows rows(1 + random() % 6);
    for (Bytes& row : rows) {
      row.resize(random() % 40);
      for (uint8_t& b : row) b = static_cast<uint8_t>(random());
      // Small length fields now and then, so that some rows parse.
      if (row.size() >= 8 && random() % 2 == 0) {
        // Four random length bytes would hardly ever fit a row of at most 39 bytes. Metadata up to
        // 7 and id up to 11 need 34 bytes with a payload of 4, so longer rows can be whole.
        row[0] = static_cast<uint8_t>(random() % 8);
        row[1] = row[2] = row[3] = 0;
        row[4] = static_cast<uint8_t>(random() % 12);
        row[5] = row[6] = row[7] = 0;
      }
    }
    // The widths cover a derived one, a plausible one, and 65536, which is more than any row here
    // can hold.
    for (uint64_t width : {uint64_t{0}, uint64_t{4}, uint64_t{1} << 16}) {
      const CandidateSet set = UnpackRows(rows, width);
      ASSERT_EQ(set.item_ids.size(), rows.size());
      ASSERT_EQ(set.metadata.size(), rows.size());
      ASSERT_EQ(set.token_indices.size(), rows.size());
      if (set.payloads.cols != 0) {
        ASSERT_EQ(set.payloads.rows, rows.size());
        ASSERT_EQ(set.payloads.data.size(), rows.size() * set.payloads.cols);
      }
      Rows contents(rows.size(), Bytes{1});
      const std::vector<Item> items = RowsToItems(MaskFromBits(15), rows, contents, width);
      ASSERT_LE(items.size(), rows.size());
      // RowsToItems takes the width as given, so 0 must produce empty vectors, where UnpackRows
      // would derive a width from the same rows.
      for (const Item& item : items) ASSERT_EQ(item.vector.size(), width);
    }
  }
}

TEST(RowCodec, PackedRowsReadBackUnchanged) {
  std::mt19937 random(7);
  for (uint64_t width : {uint64_t{0}, uint64_t{1}, uint64_t{12}}) {
    SCOPED_TRACE(width);
    const uint64_t count = 50;
    std::vector<std::string> ids(count);
    std::vector<std::string> metadata(count);
    std::vector<uint32_t> tokens(count);
    Bytes payload_bytes(count * width);
    for (uint64_t i = 0; i < count; ++i) {
      // Lengths from 0 to 4 of one repeated letter make empty and repeated ids likely, and neither
      // may cause a row to be dropped or merged.
      ids[i] = std::string(random() % 5, static_cast<char>('a' + random() % 26));
      metadata[i] = random() % 3 == 0 ? "" : "{\"k\":" + std::to_string(random()) + "}";
      tokens[i] = static_cast<uint32_t>(random());
    }
    for (uint8_t& b : payload_bytes) b = static_cast<uint8_t>(random());
    // At width 0 there are no bytes to work the row count out from, so the shape is given
    // directly.
    const DenseMatrix<uint8_t> payloads =
        width == 0 ? DenseMatrix<uint8_t>(count, uint64_t{0})
                   : DenseMatrix<uint8_t>(payload_bytes, width);
    const Rows rows = PackRows(ids, tokens, payloads, 0, count, MetadataToBytes(metadata), width);

    // Reads the rows once with the width stated and once with it derived, which must agree.
    for (uint64_t read_width : {width, uint64_t{0}}) {
      const CandidateSet set = UnpackRows(rows, read_width);
      EXPECT_EQ(set.item_ids, ids);
      EXPECT_EQ(set.metadata, metadata);
      EXPECT_EQ(set.token_indices, std::vector<uint64_t>(tokens.begin(), tokens.end()));
      if (width != 0) {
        EXPECT_EQ(set.payloads.data, payload_bytes);
      }
    }
    // No contents are supplied although mask 15 asks for them; all 50 items must still come back.
    Rows contents;
    const std::vector<Item> items = RowsToItems(MaskFromBits(15), rows, contents, width);
    ASSERT_EQ(items.size(), count);
    for (uint64_t i = 0; i < count; ++i) {
      EXPECT_EQ(items[i].id, ids[i]);
      EXPECT_EQ(items[i].metadata, metadata[i]);
      EXPECT_EQ(items[i].vector, Bytes(payload_bytes.begin() + i * width,
                                       payload_bytes.begin() + (i + 1) * width));
    }
  }
}

}  // namespace
}  // namespace velquin_encrypted_index
