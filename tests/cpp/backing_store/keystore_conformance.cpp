#include "backing_store/keystore_conformance.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <random>

#include "backing_store/log_capture.h"

namespace velquin_test {

using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::internal::backing_store::CONFIG;
using velquin_encrypted_index::internal::backing_store::DATA;
using velquin_encrypted_index::internal::backing_store::INDEX;
using velquin_encrypted_index::internal::backing_store::ITEMS;
using Bytes = std::vector<uint8_t>;

std::string FactoryName(const testing::TestParamInfo<KeystoreFactory>& info) {
  return info.param.name;
}

void KeystoreConformance::SetUp() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t{rd()} << 32) ^ rd());
  // Leave room for the role offsets and the isolation tests' neighbours.
  index_id_ = (gen() >> 8) << 4;
  index_name_ = "conformance_" + std::to_string(index_id_);
}

void KeystoreConformance::TearDown() {
  for (auto& store : stores_) {
    try {
      store->DeleteIndex();
    } catch (...) {
    }
  }
}

Keystore& KeystoreConformance::Open(int role, uint64_t index_offset) {
  stores_.push_back(GetParam().open(index_name_ + (index_offset ? "_" + std::to_string(index_offset) : ""),
                                    index_id_ + index_offset, role));
  return *stores_.back();
}

namespace {

Bytes AllByteValues() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

DenseMatrix<uint8_t> Rows(std::initializer_list<Bytes> rows) {
  std::vector<uint8_t> data;
  uint64_t cols = rows.size() ? rows.begin()->size() : 0;
  for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
  return DenseMatrix<uint8_t>(std::move(data), cols);
}

template <typename Fn>
void ExpectInvalid(Fn&& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "expected std::invalid_argument " << text;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

}  // namespace

TEST_P(KeystoreConformance, AbsentKeysReadEmpty) {
  Keystore& s = Open(INDEX);
  EXPECT_TRUE(s.GetItem(1).empty());
  auto variable = s.BatchGetVariable({1, 2, 3});
  ASSERT_EQ(variable.size(), 3u);
  for (const auto& v : variable) EXPECT_TRUE(v.empty());
  auto fixed = s.BatchGetItems({1, 2, 3});
  EXPECT_EQ(fixed.rows, 3u);
  EXPECT_EQ(fixed.cols, 8u);
  EXPECT_EQ(fixed.data, Bytes(24, 0));
  auto [map, version] = s.GetMap(10, 11);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(s.GetNumItems(), 0u);
  EXPECT_TRUE(s.GetAllKeys().empty());
  EXPECT_EQ(s.BatchGetItems({}).rows, 0u);
  EXPECT_TRUE(s.BatchGetVariable({}).empty());
}

TEST_P(KeystoreConformance, FixedWidthRoundTripAndRefusals) {
  Keystore& s = Open(INDEX);
  s.SetValueSize(4);
  s.BatchPushItems({7, 8, 9}, Rows({{1, 2, 3, 4}, {0, 0, 0, 0}, {0xff, '%', '\n', ' '}}));
  auto got = s.BatchGetItems({9, 42, 7, 7});
  EXPECT_EQ(got.rows, 4u);
  EXPECT_EQ(got.cols, 4u);
  EXPECT_EQ(got.data, (Bytes{0xff, '%', '\n', ' ', 0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4}));

  ExpectInvalid([&] { s.BatchPushItems({}, Rows({{1, 2, 3, 4}})); },
                "No keys provided for batch insertion");
  ExpectInvalid([&] { s.BatchPushItems({1, 2}, Rows({{1, 2, 3, 4}})); },
                "Mismatch between number of keys and batch size");
  ExpectInvalid([&] { s.BatchPushItems({1}, Rows({{1, 2, 3, 4, 5}})); },
                "Amount of data must be divisible by the size of each value");
  // Refused pushes wrote nothing.
  EXPECT_EQ(s.BatchGetItems({1}).data, Bytes(4, 0));
}

// The lines every store logs alike; the store tests check the lines that differ.
TEST_P(KeystoreConformance, RefusedPushesLogTheSameLines) {
  Keystore& s = Open(INDEX);
  const std::string logged = LoggedLines([&] {
    EXPECT_THROW(s.BatchPushItems({}, {}), std::invalid_argument);
    EXPECT_THROW(s.BatchPushVariable({}, {}), std::invalid_argument);
    EXPECT_THROW(s.BatchPushItems({1, 2}, Rows({{1, 2, 3, 4, 5, 6, 7, 8}})),
                 std::invalid_argument);
  });
  EXPECT_THAT(logged, testing::HasSubstr("[ERROR] No keys provided for batch insertion\n"));
  EXPECT_THAT(logged, testing::HasSubstr(
                          "[ERROR] Mismatch between number of keys (2) and batch size (1)\n"));
  EXPECT_THAT(logged, testing::Not(testing::HasSubstr("Amount of data")));
}

TEST_P(KeystoreConformance, VariableWidthBatches) {
  Keystore& s = Open(DATA);
  const Bytes all = AllByteValues();
  s.BatchPushVariable({1, 2}, {Bytes{1}, Bytes{2, 2}});
  // Repeated key: the later value stays. Empty value: skipped, the old value stays.
  s.BatchPushVariable({3, 3, 2, 4}, {Bytes{5}, all, Bytes{}, Bytes(3000, 0x5a)});
  auto got = s.BatchGetVariable({1, 2, 3, 4, 5, 1});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], Bytes{1});
  EXPECT_EQ(got[1], (Bytes{2, 2}));
  EXPECT_EQ(got[2], all);
  EXPECT_EQ(got[3], Bytes(3000, 0x5a));
  EXPECT_TRUE(got[4].empty());
  EXPECT_EQ(got[5], Bytes{1});
  // The lent form reads the same values.
  const auto views = s.BatchViewVariable({1, 2, 3, 4, 5, 1});
  ASSERT_EQ(views.values.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(Bytes(views.values[i].begin(), views.values[i].end()), got[i]) << i;
  }

  ExpectInvalid([&] { s.BatchPushVariable({}, {}); }, "No keys provided for batch insertion");
  EXPECT_THROW(s.BatchPushVariable({1, 2}, {Bytes{1}}), std::invalid_argument);

  auto keys = s.GetAllKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(s.GetNumItems(), 4u);
}

TEST_P(KeystoreConformance, SingleItemsAndDeletes) {
  Keystore& s = Open(ITEMS);
  const uint64_t big = ~uint64_t{0};
  s.PushItem(big, Bytes{0, '%', 's', '\n', 0});
  s.PushItem(5, Bytes{9});
  s.PushItem(6, Bytes{8});
  EXPECT_EQ(s.GetItem(big), (Bytes{0, '%', 's', '\n', 0}));
  s.PushItem(5, Bytes{7, 7});
  EXPECT_EQ(s.GetItem(5), (Bytes{7, 7}));

  s.DeleteItem(5);
  s.DeleteItem(12345);  // absent: no error
  EXPECT_TRUE(s.GetItem(5).empty());
  s.BatchDeleteItems({});
  s.BatchDeleteItems({6, 999});
  EXPECT_TRUE(s.GetItem(6).empty());
  EXPECT_EQ(s.GetNumItems(), 1u);
  EXPECT_EQ(s.GetAllKeys(), std::vector<uint64_t>{big});
}

TEST_P(KeystoreConformance, PushMapIsCompareAndSet) {
  Keystore& s = Open(INDEX);
  EXPECT_FALSE(s.PushMap(100, Bytes{1}, 101, 5));
  EXPECT_EQ(s.GetMap(100, 101).second, 0u);

  EXPECT_TRUE(s.PushMap(100, Bytes{1, 2}, 101, 0));
  EXPECT_FALSE(s.PushMap(100, Bytes{9}, 101, 0));  // stale
  auto [map, version] = s.GetMap(100, 101);
  EXPECT_EQ(map, (Bytes{1, 2}));
  EXPECT_EQ(version, 1u);

  EXPECT_TRUE(s.PushMap(100, AllByteValues(), 101, 1));
  EXPECT_FALSE(s.PushMap(100, Bytes{9}, 101, 1));
  auto [map2, version2] = s.GetMap(100, 101);
  EXPECT_EQ(map2, AllByteValues());
  EXPECT_EQ(version2, 2u);
}

TEST_P(KeystoreConformance, DeleteIndexRemovesEverythingOfTheIndexOnly) {
  Keystore& s = Open(INDEX);
  Keystore& neighbour = Open(INDEX, 1);
  s.BatchPushVariable({1, 2}, {Bytes{1}, Bytes{2}});
  ASSERT_TRUE(s.PushMap(100, Bytes{3}, 101, 0));
  neighbour.BatchPushVariable({1}, {Bytes{4}});

  s.DeleteIndex();
  EXPECT_EQ(s.GetNumItems(), 0u);
  EXPECT_TRUE(s.GetAllKeys().empty());
  auto [map, version] = s.GetMap(100, 101);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(version, 0u);
  s.DeleteIndex();  // nothing there: no error

  EXPECT_EQ(neighbour.GetItem(1), Bytes{4});
  // A deleted index number can be written again, its counter map starting over.
  EXPECT_TRUE(s.PushMap(100, Bytes{5}, 101, 0));
}

TEST_P(KeystoreConformance, RolesAndIndexNumbersAreIsolated) {
  Keystore& index = Open(INDEX);
  Keystore& items = Open(ITEMS);
  Keystore& data = Open(DATA);
  Keystore& other = Open(INDEX, 8);
  index.BatchPushVariable({1}, {Bytes{'i'}});
  items.BatchPushVariable({1}, {Bytes{'t'}});
  data.BatchPushVariable({1}, {Bytes{'d'}});
  EXPECT_EQ(index.GetItem(1), Bytes{'i'});
  EXPECT_EQ(items.GetItem(1), Bytes{'t'});
  EXPECT_EQ(data.GetItem(1), Bytes{'d'});
  EXPECT_TRUE(other.GetItem(1).empty());
  data.DeleteIndex();
  EXPECT_EQ(index.GetItem(1), Bytes{'i'});
  EXPECT_EQ(items.GetNumItems(), 1u);
}

TEST_P(KeystoreConformance, ConfigurationRecords) {
  Keystore& config = Open(CONFIG);
  const std::string vei = index_name_ + ".vei";
  const std::string vvs = index_name_ + ".vvs";
  if (!GetParam().keeps_config_records) {
    config.PushConfigItem(vei, Bytes{1});
    EXPECT_FALSE(config.ConfigItemExists(vei));
    EXPECT_THROW(config.LoadConfigItem(vei), std::runtime_error);
    return;
  }
  EXPECT_FALSE(config.ConfigItemExists(vei));
  EXPECT_THROW(config.LoadConfigItem(vei), std::runtime_error);
  config.PushConfigItem(vei, AllByteValues());
  config.PushConfigItem(vvs, Bytes{1});
  config.PushConfigItem(vvs, Bytes{2, 0, 2});  // replaces
  EXPECT_TRUE(config.ConfigItemExists(vei));
  EXPECT_EQ(config.LoadConfigItem(vei), AllByteValues());
  EXPECT_EQ(config.LoadConfigItem(vvs), (Bytes{2, 0, 2}));

  config.DeleteIndex();
  EXPECT_FALSE(config.ConfigItemExists(vei));
  EXPECT_FALSE(config.ConfigItemExists(vvs));
}

TEST_P(KeystoreConformance, BinarySafeKeysValuesAndRecordNames) {
  Keystore& s = Open(INDEX);
  // Keys whose bytes hold NUL, '%', blank and newline; values made of them.
  const uint64_t k1 = 0x0a2520000a252000ULL;
  const uint64_t k2 = 0x00000000000000ffULL;
  const uint64_t k3 = 0x2525252525252525ULL;
  const Bytes v1 = {0, '%', 's', '%', 'n', ' ', '\n', 0, '\r', '%'};
  const Bytes v2 = {'%', 'b', 0, '\n'};
  s.BatchPushVariable({k1, k2}, {v1, v2});
  s.PushItem(k3, Bytes{'\n', 0, ' ', '%'});
  auto got = s.BatchGetVariable({k2, k1, k3});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], v2);
  EXPECT_EQ(got[1], v1);
  EXPECT_EQ(got[2], (Bytes{'\n', 0, ' ', '%'}));
  EXPECT_EQ(s.GetItem(k1), v1);
  s.SetValueSize(4);
  EXPECT_EQ(s.BatchGetItems({k2, k3}).data, (Bytes{'%', 'b', 0, '\n', '\n', 0, ' ', '%'}));
  auto keys = s.GetAllKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{k2, k1, k3}));

  ASSERT_TRUE(s.PushMap(k1 ^ 1, v1, k3 ^ 1, 0));
  auto [map, version] = s.GetMap(k1 ^ 1, k3 ^ 1);
  EXPECT_EQ(map, v1);
  EXPECT_EQ(version, 1u);

  if (!GetParam().keeps_config_records) return;
  Keystore& config = Open(CONFIG);
  const std::string name = index_name_ + " %s%n %d\n\t'\"; --.vei";
  config.PushConfigItem(name, v1);
  EXPECT_TRUE(config.ConfigItemExists(name));
  EXPECT_FALSE(config.ConfigItemExists(index_name_ + ".vei"));
  EXPECT_EQ(config.LoadConfigItem(name), v1);
  config.PushConfigItem(name, Bytes{});  // an empty record is a record
  EXPECT_TRUE(config.ConfigItemExists(name));
  EXPECT_TRUE(config.LoadConfigItem(name).empty());
  // The record is not one of the index's two, so it outlives DeleteIndex; the
  // test tables are throwaway.
}

TEST_P(KeystoreConformance, LargeBatchesKeepTheirOrder) {
  Keystore& s = Open(DATA);
  const size_t n = 25000;
  std::vector<uint64_t> keys(n);
  DenseMatrix<uint8_t> rows(n, 4);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = i * 7919 + 3;
    for (int b = 0; b < 4; ++b) rows.row(i)[b] = static_cast<uint8_t>(i >> (8 * b));
  }
  s.SetValueSize(4);
  s.BatchPushItems(keys, rows);
  EXPECT_EQ(s.GetNumItems(), n);

  // Reversed, with an absent key in the middle: one row per key, in order.
  std::vector<uint64_t> asked(keys.rbegin(), keys.rend());
  asked.insert(asked.begin() + n / 2, 1);
  auto fixed = s.BatchGetItems(asked);
  ASSERT_EQ(fixed.rows, n + 1);
  auto variable = s.BatchGetVariable(asked);
  ASSERT_EQ(variable.size(), n + 1);
  for (size_t j = 0; j < asked.size(); ++j) {
    if (j == n / 2) {
      EXPECT_EQ(Bytes(fixed.row(j), fixed.row(j) + 4), Bytes(4, 0));
      EXPECT_TRUE(variable[j].empty());
      continue;
    }
    const size_t i = (asked[j] - 3) / 7919;
    const Bytes want(rows.row(i), rows.row(i) + 4);
    ASSERT_EQ(Bytes(fixed.row(j), fixed.row(j) + 4), want) << "position " << j;
    ASSERT_EQ(variable[j], want) << "position " << j;
  }

  s.BatchDeleteItems(std::vector<uint64_t>(keys.begin(), keys.end() - 1));
  EXPECT_EQ(s.GetNumItems(), 1u);
  EXPECT_EQ(s.GetAllKeys(), std::vector<uint64_t>{keys.back()});
}

// Stored keys scattered through a batch too large for one statement, met by a
// store that has written only new keys so far and by one that has written
// nothing (on a server, a second holder of the same rows): every key ends
// with the batch's value, none twice.
TEST_P(KeystoreConformance, LargeBatchesOverwriteStoredKeys) {
  const size_t n = 2500;
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = i * 13 + 1;
  auto values = [&](uint8_t round) {
    std::vector<Bytes> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = Bytes{round, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    return v;
  };
  Keystore& first = Open(DATA);
  first.BatchPushVariable({keys[3], keys[1700], keys[n - 1]}, {Bytes{9}, Bytes{9}, Bytes{9}});
  Keystore& second = Open(DATA);
  for (auto [store, round] : {std::pair{&first, uint8_t{1}}, std::pair{&second, uint8_t{2}}}) {
    const std::vector<Bytes> want = values(round);
    store->BatchPushVariable(keys, want);
    ASSERT_EQ(store->BatchGetVariable(keys), want) << "round " << int{round};
    EXPECT_EQ(store->GetNumItems(), n);
  }
}

TEST_P(KeystoreConformance, RecordStoredOnlyIfAbsent) {
  Keystore& config = Open(CONFIG);
  const std::string vei = index_name_ + ".vei";
  if (!GetParam().keeps_config_records) {
    // Nothing to collide with: every creator is told it stored its record.
    EXPECT_TRUE(config.PushConfigItemIfAbsent(vei, Bytes{1}));
    EXPECT_TRUE(config.PushConfigItemIfAbsent(vei, Bytes{2}));
    EXPECT_FALSE(config.ConfigItemExists(vei));
    return;
  }
  EXPECT_TRUE(config.PushConfigItemIfAbsent(vei, AllByteValues()));
  EXPECT_FALSE(config.PushConfigItemIfAbsent(vei, Bytes{2}));
  EXPECT_EQ(config.LoadConfigItem(vei), AllByteValues());
  // Another store object of the location sees the same record.
  EXPECT_FALSE(Open(CONFIG).PushConfigItemIfAbsent(vei, Bytes{3}));
  config.DeleteIndex();
  EXPECT_TRUE(config.PushConfigItemIfAbsent(vei, Bytes{4}));
  EXPECT_EQ(config.LoadConfigItem(vei), Bytes{4});
}

// Locks taken through one store object are one holder's: none waits for another.
TEST_P(KeystoreConformance, LocksOfOneStoreNeverExcludeEachOther) {
  using velquin_encrypted_index::internal::backing_store::LockMode;
  Keystore& s = Open(INDEX);
  const std::chrono::milliseconds now(0);
  auto exclusive = s.AcquireLock(1, LockMode::kExclusive, now);
  auto shared = s.AcquireLock(1, LockMode::kShared, now);
  auto again = s.AcquireLock(1, LockMode::kExclusive, now);
  auto other = s.AcquireLock(2, LockMode::kExclusive, now);
  ASSERT_TRUE(exclusive && shared && again && other);
  exclusive.reset();
  // Still one holder: the store works on while its locks come and go.
  s.PushItem(1, Bytes{1});
  again.reset();
  shared.reset();
  other.reset();
  EXPECT_NE(s.AcquireLock(1, LockMode::kExclusive, now), nullptr);
  EXPECT_EQ(s.GetItem(1), Bytes{1});
}

}  // namespace velquin_test
