#include "crypto/sealing.h"

#include <omp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iostream>
#include <stdexcept>

#include "foundation/logger.h"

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

// Seals `size` bytes into `out` (size + 28 bytes) with a context whose key is
// already set. False when any step fails.
bool SealRow(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out) {
  int final_length = 0;
  return RAND_bytes(out, kSealIvSize) == 1 &&
         EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out) == 1 &&
         EncryptBytes(ctx, in, size, out + kSealIvSize) &&
         EVP_EncryptFinal_ex(ctx, out + kSealIvSize + size, &final_length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealTagSize,
                             out + kSealIvSize + size) == 1;
}

// Opens the sealed value `in` (size + 28 bytes) into `out` (size bytes) with a
// context whose key is already set. False unless the tag verifies.
bool OpenRow(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out) {
  int final_length = 0;
  uint8_t tag[kSealTagSize];
  std::copy(in + kSealIvSize + size, in + kSealIvSize + size + kSealTagSize, tag);
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, in) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag) == 1 &&
         DecryptBytes(ctx, in + kSealIvSize, size, out) &&
         EVP_DecryptFinal_ex(ctx, out + size, &final_length) == 1;
}

// Runs `body(element, error_text)` for every element on the thread pool and
// reports the failed elements the way both variable forms do.
template <typename Body>
void ForEachElement(size_t count, Body body) {
  std::vector<std::string> errors(count);
  std::atomic<bool> failed{false};
  const int64_t n = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    try {
      body(static_cast<size_t>(i), errors[i]);
    } catch (const std::exception& e) {
      if (errors[i].empty()) errors[i] = e.what();
    } catch (...) {
      if (errors[i].empty()) errors[i] = "Unknown failure";
    }
    if (!errors[i].empty()) failed.store(true, std::memory_order_relaxed);
  }
  if (!failed.load()) return;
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

}  // namespace

void CipherContextDeleter::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

CipherContextPtr NewCipherContext() { return CipherContextPtr(EVP_CIPHER_CTX_new()); }

std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plaintext, const uint8_t (&key)[32],
                             EVP_CIPHER_CTX* ctx, std::string& error) {
  const size_t n = plaintext.size();
  std::vector<uint8_t> sealed(n + kSealOverhead, 0);
  uint8_t* iv = sealed.data();
  uint8_t* tag = sealed.data() + kSealIvSize + n;
  // A failed draw must never leave a predictable IV behind.
  if (RAND_bytes(iv, kSealIvSize) != 1) Fail("Failed to generate IV", error);
  if (ctx == nullptr || AesGcm() == nullptr ||
      EVP_EncryptInit_ex(ctx, AesGcm(), nullptr, key, iv) != 1) {
    Fail("Encryption initialization failed", error);
  }
  if (!EncryptBytes(ctx, plaintext.data(), n, sealed.data() + kSealIvSize)) {
    Fail("Encryption failed", error);
  }
  int final_length = 0;
  if (EVP_EncryptFinal_ex(ctx, tag, &final_length) != 1) Fail("Final encryption step failed", error);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealTagSize, tag) != 1) {
    Fail("Failed to retrieve encryption tag", error);
  }
  return sealed;
}

std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& sealed, const uint8_t (&key)[32],
                             std::string& error) {
  if (sealed.size() < kSealOverhead) Fail("Failed to decrypt", error);
  CipherContextPtr ctx = NewCipherContext();
  if (!ctx) Fail("Failed to create EVP_CIPHER_CTX", error);
  const size_t n = sealed.size() - kSealOverhead;
  std::vector<uint8_t> plaintext(n, 0);
  const uint8_t* iv = sealed.data();
  uint8_t tag[kSealTagSize];
  std::copy(sealed.end() - kSealTagSize, sealed.end(), tag);
  if (AesGcm() == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), AesGcm(), nullptr, nullptr, nullptr) != 1) {
    Fail("Decryption initialization failed", error);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag) != 1) {
    Fail("Setting GCM tag failed", error);
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) {
    Fail("Key/IV initialization failed", error);
  }
  if (!DecryptBytes(ctx.get(), sealed.data() + kSealIvSize, n, plaintext.data())) {
    OPENSSL_cleanse(plaintext.data(), n);
    Fail("Decryption update failed", error);
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + n, &final_length) != 1) {
    OPENSSL_cleanse(plaintext.data(), n);  // unauthenticated bytes never leave
    Fail("Decryption final step failed", error);
  }
  return plaintext;
}

DenseMatrix<uint8_t> BatchEncryptMatrix(const DenseMatrix<uint8_t>& plain,
                                        const uint8_t (&key)[32]) {
  const uint64_t rows = plain.rows;
  const uint64_t width = plain.cols;
  DenseMatrix<uint8_t> sealed(rows, width + kSealOverhead);
  uint64_t failures = 0;
#pragma omp parallel reduction(+ : failures)
  {
    const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
    const uint64_t thread = static_cast<uint64_t>(omp_get_thread_num());
    const uint64_t chunk = (rows + threads - 1) / threads;
    const uint64_t begin = std::min(thread * chunk, rows);
    const uint64_t end = thread + 1 == threads ? rows : std::min(begin + chunk, rows);
    if (begin < end) {
      CipherContextPtr ctx = NewCipherContext();
      // The key schedule is made once per thread; each row sets only its IV.
      if (!ctx || AesGcm() == nullptr ||
          EVP_EncryptInit_ex(ctx.get(), AesGcm(), nullptr, key, nullptr) != 1) {
        failures += ctx ? end - begin : 1;
      } else {
        for (uint64_t r = begin; r < end; ++r) {
          if (!SealRow(ctx.get(), plain.row(r), width, sealed.row(r))) ++failures;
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
    const std::string text = "Sealed rows of " + std::to_string(sealed.cols) +
                             " bytes are shorter than the 28 bytes of IV and tag";
    velquin::CoreLogger()->error(text);
    throw std::length_error(text);
  }
  const uint64_t rows = sealed.rows;
  const uint64_t width = sealed.cols - kSealOverhead;
  DenseMatrix<uint8_t> plain(rows, width);
  uint64_t failures = 0;
#pragma omp parallel reduction(+ : failures)
  {
    const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
    const uint64_t thread = static_cast<uint64_t>(omp_get_thread_num());
    const uint64_t chunk = rows / threads;
    const uint64_t begin = std::min(thread * chunk, rows);
    const uint64_t end = thread + 1 == threads ? rows : std::min(begin + chunk, rows);
    if (begin < end) {
      CipherContextPtr ctx = NewCipherContext();
      if (!ctx || AesGcm() == nullptr ||
          EVP_DecryptInit_ex(ctx.get(), AesGcm(), nullptr, key, nullptr) != 1) {
        failures += ctx ? end - begin : 1;
      } else {
        for (uint64_t r = begin; r < end; ++r) {
          if (!OpenRow(ctx.get(), sealed.row(r), width, plain.row(r))) ++failures;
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

std::vector<std::vector<uint8_t>> BatchEncryptVariable(
    const std::vector<std::vector<uint8_t>>& plain, const uint8_t (&key)[32]) {
  std::vector<std::vector<uint8_t>> sealed(plain.size());
  ForEachElement(plain.size(), [&](size_t i, std::string& error) {
    CipherContextPtr ctx = NewCipherContext();
    if (!ctx) {
      error = "Failed to create encryption context in at least one thread";
      return;
    }
    sealed[i] = Encrypt(plain[i], key, ctx.get(), error);
  });
  return sealed;
}

std::vector<std::vector<uint8_t>> BatchDecryptVariable(
    const std::vector<std::vector<uint8_t>>& sealed, const uint8_t (&key)[32]) {
  std::vector<std::vector<uint8_t>> plain(sealed.size());
  ForEachElement(sealed.size(), [&](size_t i, std::string& error) {
    if (sealed[i].empty()) return;  // an absent key reads back empty
    plain[i] = Decrypt(sealed[i], key, error);
  });
  return plain;
}

}  // namespace velquin_encrypted_index
