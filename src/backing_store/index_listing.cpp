#include "backing_store/index_listing.h"

#include <stdexcept>

namespace velquin_encrypted_index::internal::backing_store {

std::vector<std::string> ListPostgresIndexes(const velquin::DBConfig&) { throw std::runtime_error("not yet"); }

}
