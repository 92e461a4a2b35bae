#include "crypto/sealing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <openssl/rand.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/test_bytes.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index {
namespace {

using velquin_test::FromHex;
using velquin_test::Pattern;
using velquin_test::TestKey;

class SealingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestKey(key_);
    TestKey(other_key_);
    other_key_[0] ^= 0x80;
    saved_threads_ = omp_get_max_threads();
    // Every refused value logs a line; the expected ones would bury real output.
    velquin::DefaultLogger().Reset(velquin::CRITICAL, false);
  }
  void TearDown() override { omp_set_num_threads(saved_threads_); }

  std::vector<uint8_t> Seal(const std::vector<uint8_t>& plain) {
    CipherContextPtr ctx = NewCipherContext();
    std::string error;
    std::vector<uint8_t> sealed = Encrypt(plain, key_, ctx.get(), error);
    EXPECT_EQ(error, "");
    return sealed;
  }

  // The text Decrypt throws, after checking it also lands in `error`.
  std::string OpenFailure(const std::vector<uint8_t>& sealed, const uint8_t (&key)[32]) {
    std::string error;
    try {
      std::vector<uint8_t> plain = Decrypt(sealed, key, error);
      ADD_FAILURE() << "opened " << plain.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(error, e.what());
      return e.what();
    }
    return "";
  }

  uint8_t key_[32];
  uint8_t other_key_[32];
  int saved_threads_ = 1;
};

std::string Message(const std::exception& e) { return e.what(); }

TEST_F(SealingTest, RoundTripsEveryLengthUpTo4096) {
  for (size_t n = 0; n <= 4096; ++n) {
    const std::vector<uint8_t> plain = Pattern(n, static_cast<uint32_t>(n));
    const std::vector<uint8_t> sealed = Seal(plain);
    ASSERT_EQ(sealed.size(), n + kSealOverhead);
    std::string error;
    ASSERT_EQ(Decrypt(sealed, key_, error), plain) << n << " bytes";
    ASSERT_EQ(error, "");
  }
}

TEST_F(SealingTest, OpensAStandardGcmValueLaidOutIvCiphertextTag) {
  // AES-256-GCM of the text under key 0..31 and IV cafebabefacedbaddecaf888,
  // no associated data, made outside this code base.
  const std::vector<uint8_t> sealed = FromHex(
      "cafebabefacedbaddecaf888f9c6c14acf1e6f69297c2efd187cfb4d7400ae3eff78190721bc6d10caec01df"
      "c931b527e5fff3518669cb84286de7179236d19d");
  const std::string text = "sealed rows carry no associated data";
  std::string error;
  const std::vector<uint8_t> plain = Decrypt(sealed, key_, error);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
}

TEST_F(SealingTest, EachSealingDrawsAFreshIv) {
  const std::vector<uint8_t> plain = Pattern(64);
  std::set<std::vector<uint8_t>> ivs;
  for (int i = 0; i < 100; ++i) {
    const std::vector<uint8_t> sealed = Seal(plain);
    ivs.insert(std::vector<uint8_t>(sealed.begin(), sealed.begin() + kSealIvSize));
  }
  EXPECT_EQ(ivs.size(), 100u);
}

TEST_F(SealingTest, AnyChangedBitOrWrongKeyFailsTheFinalStep) {
  const std::vector<uint8_t> sealed = Seal(Pattern(40));
  // IV, ciphertext and tag alike.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::vector<uint8_t> damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_EQ(OpenFailure(damaged, key_), "Decryption final step failed") << "bit " << bit;
  }
  EXPECT_EQ(OpenFailure(sealed, other_key_), "Decryption final step failed");
  EXPECT_EQ(OpenFailure(Seal({}), other_key_), "Decryption final step failed");
}

TEST_F(SealingTest, ValuesShorterThanIvAndTagFail) {
  EXPECT_EQ(OpenFailure(std::vector<uint8_t>(27, 0), key_), "Failed to decrypt");
  EXPECT_EQ(OpenFailure({}, key_), "Failed to decrypt");
  EXPECT_EQ(OpenFailure(std::vector<uint8_t>(28, 0), key_), "Decryption final step failed");
  std::vector<uint8_t> empty_seal = Seal({});
  empty_seal.pop_back();
  EXPECT_EQ(OpenFailure(empty_seal, key_), "Failed to decrypt");
}

struct MatrixCase {
  uint64_t rows;
  uint64_t cols;
  int threads;
};

TEST_F(SealingTest, MatrixFormsRoundTripForAnyRowsPerThread) {
  const MatrixCase cases[] = {
      {0, 5, 8}, {3, 40, 8}, {1000, 64, 16}, {17, 0, 4}, {7, 1, 3}, {64, 3072, 8}, {1, 12, 1},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.cols << " on " << c.threads);
    omp_set_num_threads(c.threads);
    const DenseMatrix<uint8_t> plain(Pattern(c.rows * c.cols, 7), c.cols == 0 ? 1 : c.cols);
    DenseMatrix<uint8_t> input = c.cols == 0 ? DenseMatrix<uint8_t>(c.rows, 0) : plain;
    const DenseMatrix<uint8_t> sealed = BatchEncryptMatrix(input, key_);
    ASSERT_EQ(sealed.rows, c.rows);
    ASSERT_EQ(sealed.cols, c.cols + kSealOverhead);

    std::set<std::vector<uint8_t>> ivs;
    for (uint64_t r = 0; r < c.rows; ++r) {
      // Each row is a sealed value of its own, openable alone.
      const std::vector<uint8_t> row(sealed.row(r), sealed.row(r) + sealed.cols);
      std::string error;
      ASSERT_EQ(Decrypt(row, key_, error),
                std::vector<uint8_t>(input.row(r), input.row(r) + c.cols));
      ivs.insert(std::vector<uint8_t>(row.begin(), row.begin() + kSealIvSize));
    }
    EXPECT_EQ(ivs.size(), c.rows);

    const DenseMatrix<uint8_t> opened = BatchDecryptMatrix(sealed, key_);
    EXPECT_EQ(opened.rows, c.rows);
    EXPECT_EQ(opened.cols, c.cols);
    EXPECT_EQ(opened.data, input.data);
  }
}

TEST_F(SealingTest, MatrixOpeningCountsFailedRows) {
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    const DenseMatrix<uint8_t> sealed = BatchEncryptMatrix(DenseMatrix<uint8_t>(Pattern(10 * 20), 20), key_);

    DenseMatrix<uint8_t> one = sealed;
    one.row(4)[kSealIvSize + 3] ^= 1;
    try {
      BatchDecryptMatrix(one, key_);
      ADD_FAILURE() << "opened a damaged row";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(Message(e), "Failed to decrypt 1 ciphertexts");
    }

    DenseMatrix<uint8_t> three = sealed;
    three.row(0)[0] ^= 1;                  // IV
    three.row(5)[kSealIvSize] ^= 2;        // ciphertext
    three.row(9)[three.cols - 1] ^= 4;     // tag
    try {
      BatchDecryptMatrix(three, key_);
      ADD_FAILURE() << "opened damaged rows";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(Message(e), "Failed to decrypt 3 ciphertexts");
    }

    try {
      BatchDecryptMatrix(sealed, other_key_);
      ADD_FAILURE() << "opened under another key";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(Message(e), "Failed to decrypt 10 ciphertexts");
    }
  }
}

TEST_F(SealingTest, MatrixOpeningRefusesRowsNarrowerThanIvAndTag) {
  EXPECT_THROW(BatchDecryptMatrix(DenseMatrix<uint8_t>(2, 27), key_), std::length_error);
  EXPECT_THROW(BatchDecryptMatrix(DenseMatrix<uint8_t>(0, 0), key_), std::length_error);
  // Exactly 28 bytes is an empty plaintext.
  const DenseMatrix<uint8_t> sealed = BatchEncryptMatrix(DenseMatrix<uint8_t>(3, 0), key_);
  EXPECT_EQ(BatchDecryptMatrix(sealed, key_).rows, 3u);
}

TEST_F(SealingTest, VariableFormsRoundTripAndKeepEmptyValuesEmpty) {
  omp_set_num_threads(4);
  std::vector<std::vector<uint8_t>> plain;
  for (size_t n : {0, 1, 27, 28, 29, 300, 3072, 5}) plain.push_back(Pattern(n, static_cast<uint32_t>(n)));
  const auto sealed = BatchEncryptVariable(plain, key_);
  ASSERT_EQ(sealed.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(sealed[i].size(), plain[i].size() + 28);
  EXPECT_EQ(BatchDecryptVariable(sealed, key_), plain);

  // Absent keys read back as empty values: they stay empty, the rest opens.
  std::vector<std::vector<uint8_t>> with_gaps = {{}, sealed[3], {}, sealed[6]};
  const auto opened = BatchDecryptVariable(with_gaps, key_);
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_TRUE(opened[0].empty());
  EXPECT_EQ(opened[1], plain[3]);
  EXPECT_TRUE(opened[2].empty());
  EXPECT_EQ(opened[3], plain[6]);

  EXPECT_TRUE(BatchEncryptVariable({}, key_).empty());
  EXPECT_TRUE(BatchDecryptVariable({}, key_).empty());
}

std::vector<std::string> ItemErrorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Error for item ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST_F(SealingTest, OneDamagedElementIsReportedByPosition) {
  omp_set_num_threads(3);
  std::vector<std::vector<uint8_t>> plain;
  for (uint32_t i = 0; i < 5; ++i) plain.push_back(Pattern(50 + i, i));
  struct Case {
    size_t position;
    std::vector<uint8_t> value;  // what stands at `position` instead
    std::string text;
  };
  auto sealed = BatchEncryptVariable(plain, key_);
  std::vector<uint8_t> flipped = sealed[3];
  flipped[20] ^= 1;
  const Case cases[] = {
      {3, flipped, "Decryption final step failed"},
      {1, std::vector<uint8_t>(27, 1), "Failed to decrypt"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> batch = sealed;
    batch[c.position] = c.value;
    testing::internal::CaptureStderr();
    std::string thrown;
    try {
      BatchDecryptVariable(batch, key_);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown, "Encryption failed for one or more items");
    EXPECT_THAT(ItemErrorLines(err),
                testing::ElementsAre("Error for item " + std::to_string(c.position) + ": " + c.text));
  }
}

// OpenEach hands each element what Decrypt would give, or leaves Decrypt's
// failure text in its place, on the calling thread and on several.
TEST_F(SealingTest, OpenEachHandsOverWhatDecryptGivesAndNamesEachFailure) {
  std::vector<std::vector<uint8_t>> plain;
  for (uint32_t i = 0; i < 40; ++i) plain.push_back(Pattern(10 * i + 1, i));
  std::vector<std::vector<uint8_t>> sealed = BatchEncryptVariable(plain, key_);
  sealed[5].clear();                        // absent: not handed over, no failure
  sealed[7] = std::vector<uint8_t>(27, 1);  // too short
  sealed[11][30] ^= 1;                      // damaged
  const std::string short_text = OpenFailure(sealed[7], key_);
  const std::string damaged_text = OpenFailure(sealed[11], key_);
  auto open = [&](const uint8_t (&key)[32], size_t serial_below) {
    std::vector<std::vector<uint8_t>> opened(sealed.size());
    std::vector<std::string> errors;
    OpenEach(sealed, key, errors, serial_below,
             [&](size_t i, const std::vector<uint8_t>& value) { opened[i] = value; });
    EXPECT_EQ(errors.size(), sealed.size());
    return std::make_pair(opened, errors);
  };
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    for (size_t serial_below : {size_t{0}, size_t{1000}}) {
      const auto [opened, errors] = open(key_, serial_below);
      for (size_t i = 0; i < sealed.size(); ++i) {
        EXPECT_EQ(errors[i], i == 7 ? short_text : i == 11 ? damaged_text : "") << i;
        const bool none = i == 5 || i == 7 || i == 11;
        EXPECT_EQ(opened[i], none ? std::vector<uint8_t>() : plain[i]) << i;
      }
    }
  }
  EXPECT_EQ(open(other_key_, 0).second[0], damaged_text);
  // A failure of the receiver is the element's failure.
  std::vector<std::string> errors;
  OpenEach(sealed, key_, errors, 0, [](size_t i, const std::vector<uint8_t>&) {
    if (i == 2) throw std::runtime_error("receiver failed");
  });
  EXPECT_EQ(errors[2], "receiver failed");
  EXPECT_EQ(errors[3], "");
}

// A random source that refuses every draw: sealing must fail rather than use an
// IV that was never drawn.
int RefuseBytes(unsigned char*, int) { return 0; }
int RefuseStatus() { return 0; }

TEST_F(SealingTest, AFailedIvDrawFailsTheSeal) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  static const RAND_METHOD refusing = {nullptr, RefuseBytes, nullptr, nullptr, RefuseBytes, RefuseStatus};
  ASSERT_EQ(RAND_set_rand_method(&refusing), 1);
  CipherContextPtr ctx = NewCipherContext();
  std::string error;
  std::string single, matrix, variable;
  try {
    Encrypt(Pattern(10), key_, ctx.get(), error);
  } catch (const std::runtime_error& e) {
    single = e.what();
  }
  omp_set_num_threads(2);
  try {
    BatchEncryptMatrix(DenseMatrix<uint8_t>(Pattern(40), 10), key_);
  } catch (const std::runtime_error& e) {
    matrix = e.what();
  }
  testing::internal::CaptureStderr();
  try {
    BatchEncryptVariable({Pattern(3), Pattern(4)}, key_);
  } catch (const std::runtime_error& e) {
    variable = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  RAND_set_rand_method(RAND_OpenSSL());
#pragma GCC diagnostic pop
  EXPECT_EQ(single, "Failed to generate IV");
  EXPECT_EQ(error, "Failed to generate IV");
  EXPECT_EQ(matrix, "Failed to encrypt 4 plaintexts");
  EXPECT_EQ(variable, "Encryption failed for one or more items");
  EXPECT_THAT(ItemErrorLines(err), testing::ElementsAre("Error for item 0: Failed to generate IV",
                                                        "Error for item 1: Failed to generate IV"));
}

}  // namespace
}  // namespace velquin_encrypted_index
