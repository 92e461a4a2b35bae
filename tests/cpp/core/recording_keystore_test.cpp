// The recording store used by the core tests forwards every call unchanged: it
// passes the conformance suite in front of a memory store.
#include <gtest/gtest.h>

#include "backing_store/keystore_conformance.h"
#include "backing_store/memory_keystore.h"
#include "core/recording_keystore.h"

namespace velquin_test {
namespace {

using velquin_encrypted_index::internal::backing_store::MemoryKeystore;

INSTANTIATE_TEST_SUITE_P(
    RecordingOverMemory, KeystoreConformance,
    testing::Values(KeystoreFactory{
        "RecordingOverMemory",
        [](const std::string&, uint64_t id, int role) -> std::unique_ptr<Keystore> {
          return std::make_unique<RecordingKeystore>(std::make_shared<MemoryKeystore>(id, role));
        },
        false}),
    FactoryName);

}  // namespace
}  // namespace velquin_test
