// Binding sealed values to their place. A store operator can move a sealed
// value from one key to another without opening it; these checks make a value
// found in the wrong place refuse to open or be refused once opened:
//  - every data row names its item, whose hash id is the key it is read under
//    (checked after opening, for every index);
//  - in indexes with binding (CoreConfig binding_version 1, every index created
//    since it exists), contents are sealed with associated data naming their
//    item and the IV of the row written with them, and summary records with
//    associated data naming their field. Older indexes keep sealing without
//    associated data, so that they load and read as before.
// Error texts name the kind of failure only, never an id or a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velquin_encrypted_index {

inline constexpr const char* kRowElsewhereMessage =
    "Refused a data row stored under another item's key: the data store was tampered with";
inline constexpr const char* kContentsElsewhereMessage =
    "Refused contents that do not belong to their item's row: an upsert of the item was "
    "interrupted, an older build wrote them, or the items store was tampered with";
inline constexpr const char* kSummaryElsewhereMessage =
    "Refused a metadata summary record that does not belong to its field: the index store was "
    "tampered with";
inline constexpr const char* kMissingMapMessage =
    "The counter map is missing while the index store holds entries: the index store is damaged";

// Associated data of an item's contents: a label, the item's hash id and the
// 12-byte IV of the sealed row written with them.
std::vector<uint8_t> ContentsBinding(uint64_t item_hash_id, const uint8_t* row_iv);
// Associated data of a summary record: a label and the key of its field path.
std::vector<uint8_t> SummaryBinding(uint64_t path_key);

// False when an opened item row's id does not hash (under data_key) to the key
// it was read under (rows[i] under hash_ids[i]); rows that hold no item pass.
bool RowsAreInTheirPlaces(const std::vector<std::vector<uint8_t>>& rows,
                          const std::vector<uint64_t>& hash_ids, const uint8_t (&data_key)[32]);

// Whether an opening failure of a bound value means "not this value's place"
// (the tag did not verify, or the value is too short to be one) rather than a
// failure of the cipher library.
bool IsPlaceFailure(const std::string& step);

}  // namespace velquin_encrypted_index
