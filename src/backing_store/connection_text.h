// A PostgreSQL connection string as it may be shown in a log line. Kept apart
// from postgres_util.h so that its users need no libpq headers.
#pragma once

#include <optional>
#include <string>

namespace velquin_encrypted_index::internal::backing_store {

// What libpq reads from `conninfo` (key = value pairs or a URI), rebuilt as
// "keyword=value ..." in libpq's order with the values of password and
// sslpassword masked. Nothing when libpq cannot parse it, when it sets
// nothing, or when dbname holds another connection string, whose password
// would not be found.
std::optional<std::string> MaskConnectionString(const std::string& conninfo);

}  // namespace velquin_encrypted_index::internal::backing_store
