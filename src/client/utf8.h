// The one UTF-8 test of the library's inputs: index names here, item ids in
// the Python layer. Text that is not UTF-8 cannot be handed back to Python
// as str, nor stored in a UTF-8 PostgreSQL column.
#pragma once

#include <string_view>

namespace velquin {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace velquin
