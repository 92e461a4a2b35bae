// GcmOpener: opening of AES-256-GCM values (12-byte IV, 16-byte tag) on the
// processor's AES and carry-less multiply instructions, keyed once for many
// values. A short row costs a few hundred cycles this way, where a library
// context spends more than that on each re-initialisation alone.
//
// Same results as the library's AES-256-GCM: the same plaintext, and a value
// opens only under its key and associated data. An object is immutable once
// made and may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velquin_encrypted_index {

class GcmOpener {
 public:
  // Whether this processor has the instructions; otherwise the library opens.
  static bool Available();

  struct Keys;  // round keys and powers of the hash key

  // Requires Available().
  explicit GcmOpener(const uint8_t (&key)[32]);
  ~GcmOpener();
  GcmOpener(const GcmOpener&) = delete;
  GcmOpener& operator=(const GcmOpener&) = delete;

  // Opens `sealed` (IV 12 bytes, `size` bytes of ciphertext, tag 16 bytes)
  // into out[0 .. size), authenticating aad[0 .. aad_size). Returns false when
  // the tag does not verify; `out` then holds unauthenticated bytes that the
  // caller must wipe.
  bool Open(const uint8_t* sealed, size_t size, uint8_t* out, const uint8_t* aad,
            size_t aad_size) const;

 private:
  std::unique_ptr<Keys> keys_;
};

}  // namespace velquin_encrypted_index
