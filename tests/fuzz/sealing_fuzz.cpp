// Opening sealed values under a fixed key, in every form the stores' bytes
// reach: one value (configuration records, counter maps, single rows), a
// matrix of fixed-width rows (index entries), and variable batches (rows,
// contents, summaries). Bytes from the input are opened as they are (and must
// be refused), and sealed first and then opened (and must come back whole);
// a changed byte of a sealed value must be refused.
// Input: a thread count (1..3), a row width, a byte to flip, then the bytes.
#include <omp.h>

#include <stdexcept>

#include "crypto/sealing.h"
#include "fuzz_support.h"

using namespace velquin_encrypted_index;

namespace {

constexpr uint8_t kKey[32] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2,
                              8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1};

bool Opens(const std::vector<uint8_t>& sealed) {
  std::string error;
  try {
    Decrypt(sealed, kKey, error);
    return true;
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!error.empty(), "");
    return false;
  }
}

}  // namespace

VELQUIN_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  omp_set_num_threads(input.ConsumeIntegralInRange<int>(1, 3));
  const uint64_t width = input.ConsumeIntegralInRange<uint64_t>(0, 40);
  const size_t flip = input.ConsumeIntegral<uint16_t>();
  const size_t serial_below = input.ConsumeIntegralInRange<size_t>(0, 4);
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();

  // Forged values: nothing the input holds opens without the key's tag.
  FUZZ_CHECK(!Opens(bytes), "");

  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min<size_t>(bytes[at] % 48, bytes.size() - at);
    pieces.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    at += n + 1;
  }
  {
    bool refused = false;
    try {
      const auto plain = BatchDecryptVariable(pieces, kKey);
      for (size_t i = 0; i < pieces.size(); ++i) FUZZ_CHECK(pieces[i].empty(), "opened a forgery");
    } catch (const std::runtime_error&) {
      refused = true;
    }
    bool any = false;
    for (const auto& piece : pieces) any |= !piece.empty();
    FUZZ_CHECK(refused == any, "");
    std::vector<std::string> errors;
    OpenEach(pieces, kKey, errors, serial_below,
             [](size_t, const std::vector<uint8_t>&) { velquin_fuzz::Fail("opened a forgery"); });
    FUZZ_CHECK(errors.size() == pieces.size(), "");
    for (size_t i = 0; i < pieces.size(); ++i) FUZZ_CHECK(errors[i].empty() == pieces[i].empty(), "");
  }
  if (width != 0 && bytes.size() >= width) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() / width * width);
    const DenseMatrix<uint8_t> matrix(std::move(cut), width);
    try {
      BatchDecryptMatrix(matrix, kKey);
      FUZZ_CHECK(matrix.rows == 0, "opened a forged matrix");
    } catch (const std::length_error&) {
      FUZZ_CHECK(width < kSealOverhead, "");
    } catch (const std::runtime_error&) {
      FUZZ_CHECK(matrix.rows != 0, "");
    }
  }

  // Sealed here: each form opens what it sealed, and one changed byte is refused.
  std::string error;
  auto ctx = NewCipherContext();
  const std::vector<uint8_t> sealed = Encrypt(bytes, kKey, ctx.get(), error);
  FUZZ_CHECK(sealed.size() == bytes.size() + kSealOverhead, "");
  FUZZ_CHECK(Decrypt(sealed, kKey, error) == bytes, "");
  std::vector<uint8_t> changed = sealed;
  changed[flip % changed.size()] ^= uint8_t(1 + flip / changed.size() % 255);
  FUZZ_CHECK(!Opens(changed), "a changed byte opened");

  const auto sealed_pieces = BatchEncryptVariable(pieces, kKey);
  FUZZ_CHECK(BatchDecryptVariable(sealed_pieces, kKey) == pieces, "");
  std::vector<std::string> errors;
  std::vector<std::vector<uint8_t>> opened(pieces.size());
  OpenEach(sealed_pieces, kKey, errors, serial_below,
           [&](size_t i, const std::vector<uint8_t>& plain) { opened[i] = plain; });
  for (size_t i = 0; i < pieces.size(); ++i) {
    FUZZ_CHECK(errors[i].empty() && opened[i] == pieces[i], std::to_string(i));
  }

  if (width != 0 && bytes.size() >= width) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() / width * width);
    const DenseMatrix<uint8_t> plain(std::move(cut), width);
    const DenseMatrix<uint8_t> sealed_rows = BatchEncryptMatrix(plain, kKey);
    FUZZ_CHECK(sealed_rows.rows == plain.rows && sealed_rows.cols == width + kSealOverhead, "");
    const DenseMatrix<uint8_t> back = BatchDecryptMatrix(sealed_rows, kKey);
    FUZZ_CHECK(back.rows == plain.rows && back.cols == width && back.data == plain.data, "");
  }
  return 0;
}
