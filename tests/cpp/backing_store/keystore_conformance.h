// The conformance suite every Keystore passes. A store's test file instantiates
// KeystoreConformance with a factory that opens a store on a fresh index.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "backing_store/keystore.h"

namespace velquin_test {

using velquin_encrypted_index::internal::backing_store::Keystore;

struct KeystoreFactory {
  std::string name;
  // Opens the store of (index name, index id, role) on the location under test.
  std::function<std::unique_ptr<Keystore>(const std::string& index_name, uint64_t index_id,
                                          int role)>
      open;
  bool keeps_config_records = true;
};

class KeystoreConformance : public testing::TestWithParam<KeystoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store on this test's own index; every store opened here is emptied at the end.
  Keystore& Open(int role, uint64_t index_offset = 0);

  std::string index_name_;
  uint64_t index_id_ = 0;

 private:
  std::vector<std::unique_ptr<Keystore>> stores_;
};

std::string FactoryName(const testing::TestParamInfo<KeystoreFactory>& info);

// Failure lines name the store rather than dumping the factory's bytes.
inline void PrintTo(const KeystoreFactory& factory, std::ostream* os) { *os << factory.name; }

}  // namespace velquin_test
