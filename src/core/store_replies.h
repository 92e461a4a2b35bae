// Shape check of what a store hands back for a batch read: one value per key
// asked for. A shorter reply would silently drop items, a longer one misplace
// them, so both are refused.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"

namespace velquin_encrypted_index {

// Throws std::runtime_error (logged at ERROR through the core logger) unless
// `got` equals `asked`; `store` names the store for the message.
inline void CheckReplyLength(size_t got, size_t asked, const char* store) {
  if (got == asked) return;
  const std::string message = std::string("The ") + store + " store returned " +
                              std::to_string(got) + " values for " + std::to_string(asked) +
                              " keys";
  velquin::CoreLogger()->error(message);
  throw std::runtime_error(message);
}

}  // namespace velquin_encrypted_index
