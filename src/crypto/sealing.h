// Sealing: AES-256-GCM of byte strings under a 32-byte key with a fresh random
// 12-byte IV. Every sealed value in any store has the one layout
//   [IV 12 bytes][ciphertext, as long as the plaintext][tag 16 bytes]
// with no header, so a value is 28 bytes longer than its plaintext. The
// variable forms can authenticate associated data with each value (bytes that
// name its place, never stored with it): such a value opens only with the
// same bytes.
//
// Encrypt and Decrypt seal or open one value. The batch forms are called from
// one thread, spread their work over the OpenMP thread pool and return when it
// is done; cipher contexts are never shared: each thread keys one context for
// its share of a batch and draws its IVs from the random source in blocks.
// Every failure throws
// std::runtime_error with the failing step's text, after logging it at ERROR
// through the core logger; no partial result is ever returned.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/dense_matrix.h"

namespace velquin_encrypted_index {

inline constexpr size_t kSealIvSize = 12;
inline constexpr size_t kSealTagSize = 16;
inline constexpr size_t kSealOverhead = kSealIvSize + kSealTagSize;  // 28

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// A new cipher context, or null when the library cannot make one.
CipherContextPtr NewCipherContext();

// Seals `plaintext` with a context the caller made and still owns. On failure
// `error` receives the step's text ("Failed to generate IV", "Encryption
// initialization failed", "Encryption failed", "Final encryption step failed",
// "Failed to retrieve encryption tag") and the same text is thrown.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plaintext, const uint8_t (&key)[32],
                             EVP_CIPHER_CTX* ctx, std::string& error);

// Opens one sealed value with its own context. A value shorter than 28 bytes
// fails with "Failed to decrypt"; a wrong key or any changed bit fails with
// "Decryption final step failed". On failure `error` receives the text, which
// is also thrown.
std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& sealed, const uint8_t (&key)[32],
                             std::string& error);

// r rows of c bytes -> r rows of c + 28 bytes, each row sealed on its own.
// Throws "Failed to encrypt <n> plaintexts" when n rows (or threads without a
// context) failed.
DenseMatrix<uint8_t> BatchEncryptMatrix(const DenseMatrix<uint8_t>& plain,
                                        const uint8_t (&key)[32]);

// r rows of w bytes -> r rows of w - 28 bytes. Rows narrower than 28 bytes
// throw std::length_error before any work; n rows that do not open throw
// "Failed to decrypt <n> ciphertexts".
DenseMatrix<uint8_t> BatchDecryptMatrix(const DenseMatrix<uint8_t>& sealed,
                                        const uint8_t (&key)[32]);

// Element i of the result is element i sealed, with (*aad)[i] as associated
// data when `aad` is given and that element is not empty. When any element
// fails, each failure is logged and written to stderr as "Error for item <i>:
// <text>", then "Encryption failed for one or more items" is thrown.
std::vector<std::vector<uint8_t>> BatchEncryptVariable(
    const std::vector<std::vector<uint8_t>>& plain, const uint8_t (&key)[32],
    const std::vector<std::vector<uint8_t>>* aad = nullptr);

// Element i of the result is element i opened (with (*aad)[i] as in
// BatchEncryptVariable); empty elements (absent keys) stay empty. Failures are
// reported as in BatchEncryptVariable, with the same final text.
std::vector<std::vector<uint8_t>> BatchDecryptVariable(
    const std::vector<std::vector<uint8_t>>& sealed, const uint8_t (&key)[32],
    const std::vector<std::vector<uint8_t>>* aad = nullptr);

// Opens every non-empty element as Decrypt would, each thread with one context
// keyed for all its elements, and hands element i to `use(i, plain)` on the
// thread that opened it (`plain` is that thread's buffer, reused for its next
// element). Nothing is thrown or logged here: element i's failure, or one
// thrown by `use`, leaves its text (Decrypt's) in errors[i], so the caller
// decides how a failure is told. Up to `serial_below` elements are opened on
// the calling thread. `aad` as in BatchDecryptVariable.
void OpenEach(std::span<const std::span<const uint8_t>> sealed, const uint8_t (&key)[32],
              std::vector<std::string>& errors, size_t serial_below,
              const std::function<void(size_t, const std::vector<uint8_t>&)>& use,
              const std::vector<std::vector<uint8_t>>* aad = nullptr);
void OpenEach(const std::vector<std::vector<uint8_t>>& sealed, const uint8_t (&key)[32],
              std::vector<std::string>& errors, size_t serial_below,
              const std::function<void(size_t, const std::vector<uint8_t>&)>& use,
              const std::vector<std::vector<uint8_t>>* aad = nullptr);

}  // namespace velquin_encrypted_index
