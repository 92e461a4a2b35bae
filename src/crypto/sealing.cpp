#include "crypto/sealing.h"

#include <omp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/thread_team.h"

namespace velquin_encrypted_index {
namespace {

// Fetched once: an implicit fetch on every initialisation costs more than
// sealing a short row.
const EVP_CIPHER* AesGcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

[[noreturn]] void Fail(const std::string& text, std::string& error) {
  error = text;
  velquin::CoreLogger()->error(text);
  throw std::runtime_error(text);
}

// The library takes int lengths; values of 2 GiB and more go in pieces.
bool EncryptBytes(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out) {
  while (size > 0) {
    const int take = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in, take) != 1 || written != take) return false;
    in += take;
    out += take;
    size -= take;
  }
  return true;
}

bool DecryptBytes(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out) {
  while (size > 0) {
    const int take = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
    int written = 0;
    if (EVP_DecryptUpdate(ctx, out, &written, in, take) != 1 || written != take) return false;
    in += take;
    out += take;
    size -= take;
  }
  return true;
}

// Associated data: authenticated with a value but not part of it.
struct Aad {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

Aad AadOf(const std::vector<std::vector<uint8_t>>* aad, size_t i) {
  if (aad == nullptr || i >= aad->size() || (*aad)[i].empty()) return {};
  return {(*aad)[i].data(), (*aad)[i].size()};
}

bool AddAad(EVP_CIPHER_CTX* ctx, Aad aad, bool encrypt) {
  if (aad.size == 0) return true;
  if (aad.size > INT_MAX) return false;
  int written = 0;
  const int size = static_cast<int>(aad.size);
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.bytes, size)
                  : EVP_DecryptUpdate(ctx, nullptr, &written, aad.bytes, size)) == 1;
}

// Seals `size` bytes into `out` (size + 28 bytes) whose first 12 bytes already
// hold the IV, authenticating `aad` with them. With a key the context is set
// up from scratch; without one it must already carry the key, and only the IV
// changes. Returns the failing step's text, or null.
const char* SealInto(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* in, size_t size,
                     uint8_t* out, Aad aad = {}) {
  const uint8_t* iv = out;
  uint8_t* tag = out + kSealIvSize + size;
  const int init = key != nullptr
                       ? (AesGcm() != nullptr ? EVP_EncryptInit_ex(ctx, AesGcm(), nullptr, key, iv) : 0)
                       : EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
  if (init != 1) return "Encryption initialization failed";
  if (!AddAad(ctx, aad, true)) return "Encryption failed";
  if (!EncryptBytes(ctx, in, size, out + kSealIvSize)) return "Encryption failed";
  int final_length = 0;
  if (EVP_EncryptFinal_ex(ctx, tag, &final_length) != 1) return "Final encryption step failed";
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealTagSize, tag) != 1) {
    return "Failed to retrieve encryption tag";
  }
  return nullptr;
}

// Opens the sealed value `in` (size + 28 bytes) into `out` (size bytes) with a
// context initialised for decryption; `key` and `aad` as in SealInto. The tag
// goes in with the IV: one initialisation per value is most of what a short
// value costs. Returns the failing step's text, or null once the tag has
// verified.
const char* OpenInto(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* in, size_t size,
                     uint8_t* out, Aad aad = {}) {
  uint8_t tag[kSealTagSize];
  std::copy(in + kSealIvSize + size, in + kSealIvSize + size + kSealTagSize, tag);
  const OSSL_PARAM with_tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kSealTagSize),
      OSSL_PARAM_construct_end()};
  if (EVP_DecryptInit_ex2(ctx, nullptr, key, in, with_tag) != 1) {
    return "Key/IV initialization failed";
  }
  if (!AddAad(ctx, aad, false)) return "Decryption update failed";
  if (!DecryptBytes(ctx, in + kSealIvSize, size, out)) return "Decryption update failed";
  int final_length = 0;
  if (EVP_DecryptFinal_ex(ctx, out + size, &final_length) != 1) {
    return "Decryption final step failed";
  }
  return nullptr;
}

// IVs for the rows one thread seals within one call, drawn from the random
// source a block at a time: a draw costs far more than its 12 bytes. Every IV
// is used once; nothing outlives the call.
class IvSource {
 public:
  // `expected`: about how many IVs the thread will take, so that a thread with
  // few values does not draw a whole block.
  explicit IvSource(uint64_t expected)
      : block_(kSealIvSize * static_cast<size_t>(std::clamp<uint64_t>(expected, 1, kBlockIvs))) {}

  bool Next(uint8_t* iv) {
    if (position_ == filled_) {
      if (RAND_bytes(pool_, static_cast<int>(block_)) != 1) return false;
      filled_ = block_;
      position_ = 0;
    }
    std::copy(pool_ + position_, pool_ + position_ + kSealIvSize, iv);
    position_ += kSealIvSize;
    return true;
  }

 private:
  static constexpr uint64_t kBlockIvs = 256;
  uint8_t pool_[kBlockIvs * kSealIvSize];
  size_t block_;
  size_t filled_ = 0;
  size_t position_ = 0;
};

// One thread's share of a batch: a context keyed once for all its values.
struct ThreadCipher {
  CipherContextPtr ctx;
  IvSource ivs;
  bool ready = false;
  std::vector<uint8_t> scratch;  // one opened value at a time, for OpenEach

  ThreadCipher(const uint8_t (&key)[32], bool encrypt, uint64_t expected_values)
      : ctx(NewCipherContext()), ivs(expected_values) {
    if (!ctx || AesGcm() == nullptr) return;
    ready = (encrypt ? EVP_EncryptInit_ex(ctx.get(), AesGcm(), nullptr, key, nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), AesGcm(), nullptr, key, nullptr)) == 1;
  }

  const char* Seal(const uint8_t* in, size_t size, uint8_t* out, Aad aad = {}) {
    if (!ivs.Next(out)) return "Failed to generate IV";
    return SealInto(ctx.get(), nullptr, in, size, out, aad);
  }
  const char* Open(const uint8_t* in, size_t size, uint8_t* out, Aad aad = {}) {
    return OpenInto(ctx.get(), nullptr, in, size, out, aad);
  }
};

// Rows [begin, end) of thread `thread` of `threads` for `rows` rows: chunks of
// `chunk` rows, the last thread taking whatever is left.
struct RowRange {
  uint64_t begin, end;
};
RowRange ThreadRows(uint64_t rows, uint64_t chunk, uint64_t thread, uint64_t threads) {
  const uint64_t begin = std::min(thread * chunk, rows);
  const uint64_t end = thread + 1 == threads ? rows : std::min(begin + chunk, rows);
  return {begin, end};
}

// Values one thread of a batch should at least open or seal: each takes about
// a microsecond, and a region for less than a few milliseconds of work costs
// more than it saves once other processes share the cores (one query, a get
// or one chunk of a listing stay on the calling thread).
constexpr uint64_t kValuesPerThread = 2048;

// Runs `body(cipher, element)` for every element on the thread pool (on the
// calling thread for up to `serial_below` elements, and on no more threads
// than the batch has kValuesPerThread), each thread with its own keyed
// context (null when it could not be made), and returns the failure text of
// each element, empty where its body returned null.
template <typename Body>
std::vector<std::string> RunEach(size_t count, const uint8_t (&key)[32], bool encrypt,
                                 size_t serial_below, Body body) {
  std::vector<std::string> errors(count);
  const int64_t n = static_cast<int64_t>(count);
  const int team = count > serial_below ? velquin::TeamSize(count, kValuesPerThread) : 1;
  velquin::TeamJoin join;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::unique_ptr<ThreadCipher> cipher;
    try {
      const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
      cipher = std::make_unique<ThreadCipher>(key, encrypt, (count + threads - 1) / threads);
    } catch (...) {
    }
    // Short stretches: a thread held off its core holds up only its own.
#pragma omp for schedule(dynamic, 32) nowait
    for (int64_t i = 0; i < n; ++i) {
      try {
        ThreadCipher* usable = cipher && cipher->ready ? cipher.get() : nullptr;
        if (const char* step = body(usable, static_cast<size_t>(i))) errors[i] = step;
      } catch (const std::exception& e) {
        errors[i] = e.what();
      } catch (...) {
        errors[i] = "Unknown failure";
      }
    }
    join.Arrive();
  }
  return errors;
}

// RunEach over the batch forms' elements, reporting failures the way both
// variable forms do.
template <typename Body>
void ForEachElement(size_t count, const uint8_t (&key)[32], bool encrypt, Body body) {
  const std::vector<std::string> errors = RunEach(count, key, encrypt, 0, body);
  if (std::all_of(errors.begin(), errors.end(), [](const std::string& e) { return e.empty(); })) {
    return;
  }
  velquin::Logger* logger = velquin::CoreLogger();
  for (size_t i = 0; i < count; ++i) {
    if (errors[i].empty()) continue;
    const std::string line = "Error for item " + std::to_string(i) + ": " + errors[i];
    logger->error(line);
    std::cerr << line << '\n';
  }
  const std::string text = "Encryption failed for one or more items";
  logger->error(text);
  throw std::runtime_error(text);
}

// Opens one sealed element into `plain`, which stays empty unless the tag
// verifies; an empty element is an absent key and opens to nothing. Returns
// the failing step's text, or null.
const char* OpenElement(ThreadCipher* cipher, std::span<const uint8_t> sealed,
                        std::vector<uint8_t>& plain, Aad aad = {}) {
  if (sealed.empty()) return nullptr;
  if (sealed.size() < kSealOverhead) return "Failed to decrypt";
  if (cipher == nullptr) return "Failed to create EVP_CIPHER_CTX";
  plain.resize(sealed.size() - kSealOverhead);  // every byte is written by the opening
  const char* step = cipher->Open(sealed.data(), plain.size(), plain.data(), aad);
  if (step != nullptr) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return step;
}

inline void Prefetch(std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += 64) __builtin_prefetch(bytes.data() + at);
}

}  // namespace

void CipherContextDeleter::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

CipherContextPtr NewCipherContext() { return CipherContextPtr(EVP_CIPHER_CTX_new()); }

std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plaintext, const uint8_t (&key)[32],
                             EVP_CIPHER_CTX* ctx, std::string& error) {
  const size_t n = plaintext.size();
  std::vector<uint8_t> sealed(n + kSealOverhead, 0);
  // A failed draw must never leave a predictable IV behind.
  if (RAND_bytes(sealed.data(), kSealIvSize) != 1) Fail("Failed to generate IV", error);
  if (ctx == nullptr) Fail("Encryption initialization failed", error);
  if (const char* step = SealInto(ctx, key, plaintext.data(), n, sealed.data())) Fail(step, error);
  return sealed;
}

std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& sealed, const uint8_t (&key)[32],
                             std::string& error) {
  if (sealed.size() < kSealOverhead) Fail("Failed to decrypt", error);
  CipherContextPtr ctx = NewCipherContext();
  if (!ctx) Fail("Failed to create EVP_CIPHER_CTX", error);
  if (AesGcm() == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), AesGcm(), nullptr, nullptr, nullptr) != 1) {
    Fail("Decryption initialization failed", error);
  }
  const size_t n = sealed.size() - kSealOverhead;
  std::vector<uint8_t> plaintext(n, 0);
  if (const char* step = OpenInto(ctx.get(), key, sealed.data(), n, plaintext.data())) {
    OPENSSL_cleanse(plaintext.data(), n);  // unauthenticated bytes never leave
    Fail(step, error);
  }
  return plaintext;
}

DenseMatrix<uint8_t> BatchEncryptMatrix(const DenseMatrix<uint8_t>& plain,
                                        const uint8_t (&key)[32]) {
  const uint64_t rows = plain.rows;
  const uint64_t width = plain.cols;
  DenseMatrix<uint8_t> sealed(rows, width + kSealOverhead);
  uint64_t failures = 0;
  const int team = velquin::TeamSize(rows, kValuesPerThread);
#pragma omp parallel num_threads(team) if (team > 1) reduction(+ : failures)
  {
    const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
    const RowRange range = ThreadRows(rows, (rows + threads - 1) / threads,
                                      static_cast<uint64_t>(omp_get_thread_num()), threads);
    if (range.begin < range.end) {
      ThreadCipher cipher(key, true, range.end - range.begin);
      if (!cipher.ready) {
        failures += cipher.ctx ? range.end - range.begin : 1;
      } else {
        for (uint64_t r = range.begin; r < range.end; ++r) {
          if (cipher.Seal(plain.row(r), width, sealed.row(r)) != nullptr) ++failures;
        }
      }
    }
  }
  if (failures != 0) {
    const std::string text = "Failed to encrypt " + std::to_string(failures) + " plaintexts";
    velquin::CoreLogger()->error(text);
    throw std::runtime_error(text);
  }
  return sealed;
}

DenseMatrix<uint8_t> BatchDecryptMatrix(const DenseMatrix<uint8_t>& sealed,
                                        const uint8_t (&key)[32]) {
  if (sealed.cols < kSealOverhead) {
    throw std::length_error("Sealed rows of " + std::to_string(sealed.cols) +
                            " bytes are shorter than the 28 bytes of IV and tag");
  }
  const uint64_t rows = sealed.rows;
  const uint64_t width = sealed.cols - kSealOverhead;
  DenseMatrix<uint8_t> plain(rows, width);
  uint64_t failures = 0;
  const int team = velquin::TeamSize(rows, kValuesPerThread);
#pragma omp parallel num_threads(team) if (team > 1) reduction(+ : failures)
  {
    const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
    const RowRange range = ThreadRows(rows, rows / threads,
                                      static_cast<uint64_t>(omp_get_thread_num()), threads);
    if (range.begin < range.end) {
      ThreadCipher cipher(key, false, 0);
      if (!cipher.ready) {
        failures += cipher.ctx ? range.end - range.begin : 1;
      } else {
        for (uint64_t r = range.begin; r < range.end; ++r) {
          if (cipher.Open(sealed.row(r), width, plain.row(r)) != nullptr) ++failures;
        }
      }
    }
  }
  if (failures != 0) {
    OPENSSL_cleanse(plain.data.data(), plain.data.size());
    const std::string text = "Failed to decrypt " + std::to_string(failures) + " ciphertexts";
    velquin::CoreLogger()->error(text);
    throw std::runtime_error(text);
  }
  return plain;
}

void OpenEach(std::span<const std::span<const uint8_t>> sealed, const uint8_t (&key)[32],
              std::vector<std::string>& errors, size_t serial_below,
              const std::function<void(size_t, const std::vector<uint8_t>&)>& use,
              const std::vector<std::vector<uint8_t>>* aad) {
  errors = RunEach(sealed.size(), key, false, serial_below,
                   [&](ThreadCipher* cipher, size_t i) -> const char* {
                     // Rows read from a large store are rarely in cache:
                     // asking for the next but one now hides its fetch.
                     if (i + 2 < sealed.size()) Prefetch(sealed[i + 2]);
                     std::vector<uint8_t> unused;
                     std::vector<uint8_t>& plain = cipher != nullptr ? cipher->scratch : unused;
                     const char* step = OpenElement(cipher, sealed[i], plain, AadOf(aad, i));
                     if (step == nullptr && !sealed[i].empty()) use(i, plain);
                     return step;
                   });
}

void OpenEach(const std::vector<std::vector<uint8_t>>& sealed, const uint8_t (&key)[32],
              std::vector<std::string>& errors, size_t serial_below,
              const std::function<void(size_t, const std::vector<uint8_t>&)>& use,
              const std::vector<std::vector<uint8_t>>* aad) {
  const std::vector<std::span<const uint8_t>> views(sealed.begin(), sealed.end());
  OpenEach(views, key, errors, serial_below, use, aad);
}

std::vector<std::vector<uint8_t>> BatchEncryptVariable(
    const std::vector<std::vector<uint8_t>>& plain, const uint8_t (&key)[32],
    const std::vector<std::vector<uint8_t>>* aad) {
  std::vector<std::vector<uint8_t>> sealed(plain.size());
  ForEachElement(plain.size(), key, true, [&](ThreadCipher* cipher, size_t i) -> const char* {
    if (cipher == nullptr) return "Failed to create encryption context in at least one thread";
    sealed[i].assign(plain[i].size() + kSealOverhead, 0);
    const char* step =
        cipher->Seal(plain[i].data(), plain[i].size(), sealed[i].data(), AadOf(aad, i));
    if (step != nullptr) sealed[i].clear();
    return step;
  });
  return sealed;
}

std::vector<std::vector<uint8_t>> BatchDecryptVariable(
    const std::vector<std::vector<uint8_t>>& sealed, const uint8_t (&key)[32],
    const std::vector<std::vector<uint8_t>>* aad) {
  std::vector<std::vector<uint8_t>> plain(sealed.size());
  ForEachElement(sealed.size(), key, false, [&](ThreadCipher* cipher, size_t i) {
    return OpenElement(cipher, sealed[i], plain[i], AadOf(aad, i));
  });
  return plain;
}

}  // namespace velquin_encrypted_index
