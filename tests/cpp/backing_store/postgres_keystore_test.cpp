#include "backing_store/postgres_keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "backing_store/compare_and_set_contention.h"
#include "backing_store/error_of.h"
#include "backing_store/keystore_conformance.h"
#include "backing_store/lock_contention.h"
#include "backing_store/log_capture.h"
#include "backing_store/postgres_test_support.h"
#include "backing_store/server_env.h"
#include "backing_store/session_loss.h"

namespace velquin_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using velquin::DBConfig;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::internal::backing_store::CONFIG;
using velquin_encrypted_index::internal::backing_store::DATA;
using velquin_encrypted_index::internal::backing_store::INDEX;
using velquin_encrypted_index::internal::backing_store::ITEMS;
using velquin_encrypted_index::internal::backing_store::LockMode;
using velquin_encrypted_index::internal::backing_store::PostgresKeystore;
using Bytes = std::vector<uint8_t>;

// Without the servers (and outside CI) the suite is left out; the fixtures
// below report the skip.
std::vector<KeystoreFactory> PostgresFactories() {
  // Under CI the factory is listed even when the variable is missing, so the suite does not drop
  // out unnoticed there.
  if (!ServerEnv("VELQUIN_PG_CONN") && !InCi()) return {};
  return {KeystoreFactory{
      "Postgres",
      [](const std::string& name, uint64_t id, int role) {
        // Configuration records and items have different columns, so the two roles cannot share
        // one table.
        DBConfig config(velquin::POSTGRES,
                        role == CONFIG ? "velquin_conformance_config" : "velquin_conformance_items",
                        RequiredServerEnv("VELQUIN_PG_CONN"));
        return std::make_unique<PostgresKeystore>(config, name, id, role);
      },
      true}};
}

// An empty factory list leaves the suite without instances, which GoogleTest otherwise reports as
// a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeystoreConformance);
INSTANTIATE_TEST_SUITE_P(Postgres, KeystoreConformance, testing::ValuesIn(PostgresFactories()),
                         FactoryName);

// Gives each test its own tables and index numbers on the shared server, and owns every store made
// through Open until TearDown.
class PostgresStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    VELQUIN_SERVER_ENV(conninfo, "VELQUIN_PG_CONN");
    conninfo_ = conninfo;
    raw_ = std::make_unique<RawPostgres>(conninfo_);
    suffix_ = UniqueSuffix();
    items_ = "velquin_pg_items_" + suffix_;
    config_ = "velquin_pg_config_" + suffix_;
    // The suffix has to be a decimal number. The shift leaves 256 index numbers to each test:
    // suffix 3 starts at 768 and the next one at 1024, which leaves room for the offsets in steps
    // of 16 and the role added to them.
    index_id_ = std::stoull(suffix_) << 8;
  }
  void TearDown() override {
    stores_.clear();
    // TearDown also runs after a SetUp that skipped, and then there is no connection to drop
    // tables with.
    if (!raw_) return;
    for (const auto& table : dropped_) raw_->TryExec("DROP TABLE IF EXISTS " + raw_->Quote(table));
    raw_->TryExec("DROP TABLE IF EXISTS " + raw_->Quote(items_));
    raw_->TryExec("DROP TABLE IF EXISTS " + raw_->Quote(config_));
  }

  // Opens a store that the fixture owns. The reference stays valid while more stores are opened,
  // because the vector moves pointers and not the stores; it ends with stores_.clear(). When the
  // constructor throws, nothing is added.
  PostgresKeystore& Open(int role, const std::string& name = "idx", uint64_t offset = 0,
                         std::optional<std::string> table = std::nullopt) {
    const std::string t = table.value_or(role == CONFIG ? config_ : items_);
    stores_.push_back(std::make_unique<PostgresKeystore>(DBConfig(velquin::POSTGRES, t, conninfo_),
                                                         name, index_id_ + offset, role));
    return *stores_.back();
  }

  std::string conninfo_;
  std::unique_ptr<RawPostgres> raw_;
  std::string suffix_;
  std::string items_;
  std::string config_;
  // Tables a test makes under names other than items_ and config_; they have to be listed here to
  // be dropped.
  std::vector<std::string> dropped_;
  uint64_t index_id_ = 0;
  std::vector<std::unique_ptr<PostgresKeystore>> stores_;
};

TEST_F(PostgresStoreTest, TableNamesAreQuotedIdentifiers) {
  // The name holds a double quote, a single quote, a semicolon, blanks and capitals, so it
  // survives only if it is quoted as an identifier in statements and as a literal in catalog
  // lookups.
  const std::string items = "Items \"Of\" x'; DROP " + suffix_;
  const std::string config = "Config Table " + suffix_;
  dropped_ = {items, config};
  PostgresKeystore& store = Open(DATA, "idx", 0, items);
  PostgresKeystore& records = Open(CONFIG, "idx", 0, config);
  store.BatchPushVariable({1, 2}, {Bytes{1}, Bytes{2}});
  EXPECT_EQ(store.BatchGetVariable({2, 1}), (std::vector<Bytes>{Bytes{2}, Bytes{1}}));
  records.PushConfigItem("idx.vei", Bytes{3});
  EXPECT_EQ(records.LoadConfigItem("idx.vei"), Bytes{3});
  // Exactly these names, case and blanks included.
  EXPECT_EQ(raw_->Value("SELECT count(*) FROM information_schema.tables WHERE table_name IN (" +
                        raw_->Literal(items) + ", " + raw_->Literal(config) + ")"),
            "2");
  EXPECT_EQ(raw_->Value("SELECT count(*) FROM " + raw_->Quote(items)), "2");

  // PostgreSQL cuts identifiers to 63 bytes by default, so this is the longest name that keeps its
  // identity. A 64-byte name would silently become another one and must be refused, as must one
  // with a zero byte, whose length is passed explicitly because a plain literal would end at it.
  const std::string longest = suffix_ + std::string(63 - suffix_.size(), 'n');
  dropped_.push_back(longest);
  Open(DATA, "idx", 0, longest).PushItem(1, Bytes{1});
  for (const std::string& bad : {std::string(64, 'n'), std::string("a\0b", 3)}) {
    EXPECT_THROW(Open(DATA, "idx", 0, bad), std::invalid_argument);
  }
}

TEST_F(PostgresStoreTest, TablesCreatedConcurrently) {
  // Stores of one fresh table, opened at the same moment by several connections.
  std::latch start(8);
  // Each thread writes only its own slot, so no mutex is needed; the slots are read after the
  // joins.
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        // Each thread has its own index number, 16 apart, so key 1 written eight times gives eight
        // rows rather than one.
        PostgresKeystore store(DBConfig(velquin::POSTGRES, items_, conninfo_), "idx",
                               index_id_ + 16 * t, INDEX);
        store.PushItem(1, Bytes{static_cast<uint8_t>(t)});
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the whole process, so it is kept as text and
        // checked by the main thread.
        errors[t] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(errors[t], "") << "store " << t;
  EXPECT_EQ(raw_->Value("SELECT count(*) FROM " + raw_->Quote(items_)), "8");
}

TEST_F(PostgresStoreTest, FailedGroupRollsBackTheWholeBatch) {
  PostgresKeystore& store = Open(DATA);
  // Refuses the third insert statement of any transaction.
  const std::string function = raw_->Quote("velquin_third_" + suffix_);
  // The trigger counts insert statements in a custom setting that is local to the transaction. It
  // reads as missing or empty at first, which coalesce and nullif turn into 0, so the count runs
  // 1, 2, 3 within one transaction and starts again in the next.
  raw_->Exec("CREATE FUNCTION " + function +
             "() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE n int := coalesce(nullif("
             "current_setting('velquin.statements', true), ''), '0')::int + 1; BEGIN "
             "PERFORM set_config('velquin.statements', n::text, true); IF n = 3 THEN RAISE "
             "EXCEPTION 'third statement refused'; END IF; RETURN NULL; END $$");
  raw_->Exec("CREATE TRIGGER third BEFORE INSERT ON " + raw_->Quote(items_) +
             " FOR EACH STATEMENT EXECUTE FUNCTION " + function + "()");

  // The batch has to be long enough to need at least three insert statements. Two of them succeed
  // before the refusal, so a count of 0 afterwards proves that their rows were undone as well.
  std::vector<uint64_t> keys(2500);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i + 1;
  DenseMatrix<uint8_t> rows(keys.size(), 8);
  EXPECT_EQ(ErrorOf([&] { store.BatchPushItems(keys, rows); }),
            "Error executing Batch Push. Rolling back transaction.");
  EXPECT_EQ(store.GetNumItems(), 0u);

  // The connection left the failed transaction: the next writes go through.
  store.PushItem(1, Bytes{1});
  store.BatchPushVariable({2, 3}, {Bytes{2}, Bytes{3}});
  // One row from the single push and two from the batch. The trigger is still in place, but
  // neither transaction reaches a third insert.
  EXPECT_EQ(store.GetNumItems(), 3u);
  raw_->Exec("DROP FUNCTION " + function + " CASCADE");
}

TEST_F(PostgresStoreTest, FailedStatementsThrowAndLeaveTheConnectionUsable) {
  PostgresKeystore& store = Open(INDEX);
  store.PushItem(1, Bytes{1});
  // With the table gone each operation fails at the server while the connection itself stays up,
  // which is the state the later checks rely on.
  raw_->Exec("DROP TABLE " + raw_->Quote(items_));

  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"Postgres get_item error: ", [&] { store.GetItem(1); }},
      {"Failed to count items: ", [&] { store.GetNumItems(); }},
      {"Failed to get map from Postgres: ", [&] { store.GetMap(1, 2); }},
      {"Batch get failed: ", [&] { store.BatchGetVariable({1}); }},
      {"Batch get failed: ", [&] { store.BatchGetItems({1}); }},
      {"Failed to get all keys: ", [&] { store.GetAllKeys(); }},
      {"Postgres put_item error: ", [&] { store.PushItem(1, Bytes{1}); }},
      {"Delete Failed: ", [&] { store.DeleteItem(1); }},
      {"Batch delete failed: ", [&] { store.BatchDeleteItems({1}); }},
      {"Failed to delete index (string representation): ", [&] { store.DeleteIndex(); }},
      {"Error executing Batch Push. Rolling back transaction.",
       [&] { store.BatchPushVariable({1}, {Bytes{1}}); }},
  };
  for (const auto& [prefix, operation] : cases) {
    const std::string error = ErrorOf(operation);
    // Only the prefix is compared, since the text after it may be the server's own and vary with
    // its version and language.
    EXPECT_THAT(error, StartsWith(prefix));
  }
  EXPECT_FALSE(store.PushMap(1, Bytes{1}, 2, 0));  // answers false, never throws

  // The same store object goes on working with the new table, with no reopening. The columns have
  // to match those that its statements use.
  raw_->Exec("CREATE TABLE " + raw_->Quote(items_) +
             " (key VARCHAR(255) NOT NULL, value BYTEA NOT NULL, index_name BIGINT NOT NULL,"
             " PRIMARY KEY (key, index_name))");
  EXPECT_TRUE(store.PushMap(1, Bytes{1}, 2, 0));
  store.BatchPushVariable({5}, {Bytes{5}});
  // The map and its version are two rows, and key 5 is the third.
  EXPECT_EQ(store.GetNumItems(), 3u);
}

TEST_F(PostgresStoreTest, AStoreWhoseBackendIsTerminatedConnectsAgain) {
  const std::string application = "velquin_ended_" + suffix_;
  ExpectStoreOutlivesItsSession(conninfo_, application, items_, index_id_, [&] {
    const std::string pid = raw_->Value(
        "SELECT pid FROM pg_stat_activity WHERE application_name = " + raw_->Literal(application));
    ASSERT_FALSE(pid.empty());
    // Waits until the backend is gone.
    EXPECT_EQ(raw_->Value("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
  });
}

TEST_F(PostgresStoreTest, AdvisoryLockHeldElsewhereMakesPushMapAnswerFalse) {
  // Lock 42 serialises every counter map of a database: take it in a database
  // of its own so no other test waits for it.
  const std::string database = "velquin_lock_" + suffix_;
  raw_->Exec("CREATE DATABASE " + database);
  // This relies on conninfo_ being in keyword=value form, where libpq lets the last value of a
  // repeated keyword win.
  const std::string conninfo = conninfo_ + " dbname=" + database;
  // Drops the database when the test ends, also after a failure. It is declared before the
  // connections into that database and so runs after they are closed; FORCE ends any session still
  // left.
  struct DropDatabase {
    RawPostgres& raw;
    std::string name;
    ~DropDatabase() { raw.TryExec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
  } drop{*raw_, database};
  RawPostgres holder(conninfo);
  auto store = std::make_unique<PostgresKeystore>(DBConfig(velquin::POSTGRES, items_, conninfo),
                                                  "idx", index_id_, INDEX);

  holder.Exec("BEGIN");
  // A transaction-level advisory lock cannot be released by itself; it stays until the ROLLBACK
  // below.
  holder.Exec("SELECT pg_advisory_xact_lock(42)");
  const auto begin = std::chrono::steady_clock::now();
  // Starts as true, so the false checked later can only have come from the call.
  bool pushed = true;
  // The map key is the largest 64-bit value, which would not fit a signed BIGINT column.
  EXPECT_NO_THROW(pushed = store->PushMap(~uint64_t{0}, Bytes{1}, 42, 0));
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(pushed);
  EXPECT_GE(waited, std::chrono::milliseconds(2500));  // it waited for the statement timeout
  EXPECT_EQ(store->GetMap(~uint64_t{0}, 42).second, 0u);

  holder.Exec("ROLLBACK");
  EXPECT_TRUE(store->PushMap(~uint64_t{0}, Bytes{1}, 42, 0));
  EXPECT_EQ(store->GetMap(~uint64_t{0}, 42).second, 1u);
  store.reset();
}

TEST_F(PostgresStoreTest, CounterMapIsTwoOrdinaryRows) {
  PostgresKeystore& a = Open(INDEX);
  PostgresKeystore& b = Open(INDEX, "other", 16);
  const uint64_t map_key = ~uint64_t{0};
  ASSERT_TRUE(a.PushMap(map_key, Bytes{1}, 42, 0));
  ASSERT_TRUE(b.PushMap(map_key, Bytes{2}, 42, 0));
  ASSERT_TRUE(b.PushMap(map_key, Bytes{3}, 42, 1));
  // One accepted push gives version 1, stored as eight bytes with the lowest first. `b` uses the
  // same keys under its own index number and stands at 2.
  EXPECT_EQ(a.GetItem(42), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.GetItem(42), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(a.GetMap(map_key, 42), (std::pair<Bytes, uint64_t>{Bytes{1}, 1}));
  EXPECT_EQ(a.GetNumItems(), 2u);
  auto keys = a.GetAllKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{42, map_key}));
  EXPECT_FALSE(a.PushMap(map_key, Bytes{9}, 42, 2));  // stale: b's version is not a's

  // A short version row reads as 0 but matches no expected version.
  a.PushItem(7, Bytes{1, 0, 0, 0});
  EXPECT_EQ(a.GetMap(100, 7), (std::pair<Bytes, uint64_t>{Bytes{}, 0}));
  // This differs from the in-memory store, which accepts expected version 0 over a short version
  // row.
  EXPECT_FALSE(a.PushMap(100, Bytes{1}, 7, 0));
  EXPECT_FALSE(a.PushMap(100, Bytes{1}, 8, 3));  // no version row: only 0 matches

  // A version row without its map: an empty map and that version.
  a.PushItem(9, Bytes{5, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a.GetMap(100, 9), (std::pair<Bytes, uint64_t>{Bytes{}, 5}));
  // The expected version 5 matches the row put in by hand, so the push supplies the missing map
  // and raises the version to 6.
  EXPECT_TRUE(a.PushMap(100, Bytes{6}, 9, 5));
  EXPECT_EQ(a.GetMap(100, 9), (std::pair<Bytes, uint64_t>{Bytes{6}, 6}));
}

TEST_F(PostgresStoreTest, LinesOfRefusedPushesMissesAndFailures) {
  PostgresKeystore& store = Open(INDEX);
  PostgresKeystore& config = Open(CONFIG);
  ASSERT_TRUE(store.PushMap(1, Bytes{1}, 2, 0));
  ASSERT_TRUE(store.PushMap(1, Bytes{1}, 2, 1));
  // The cases run in order on the same two stores. The version stands at 2 after the pushes above,
  // which makes expected version 1 stale, and the last case drops the item table, so nothing that
  // needs it may follow.
  const std::vector<std::pair<std::vector<std::string>, std::function<void()>>> cases = {
      {{"[WARNING] Version mismatch detected: expected 1\n",
        "[WARNING] Version check failed, no update performed. Expected: 1\n"},
       [&] { EXPECT_FALSE(store.PushMap(1, Bytes{9}, 2, 1)); }},
      {{"[ERROR] Index name 'idx.vei' does not exist in Postgres.\n"},
       [&] { EXPECT_THROW(config.LoadConfigItem("idx.vei"), std::runtime_error); }},
      {{"[INFO] Item successfully retrieved from Postgres\n"},
       [&] { EXPECT_TRUE(store.GetItem(777).empty()); }},
      {{"[WARNING] No keys provided for batch retrieval\n"},
       [&] {
         const DenseMatrix<uint8_t> none = store.BatchGetItems({});
         EXPECT_EQ(none.rows, 0u);
         // An empty request has no columns either, although the value width is 8.
         EXPECT_EQ(none.cols, 0u);
       }},
      {{"[INFO] Items successfully pushed to Postgres\n"},
       [&] { store.BatchPushVariable({3, 4}, {Bytes{}, Bytes{}}); }},
      {{"[INFO] Pushing 0 items to Postgres\n"},
       [&] { EXPECT_THROW(store.BatchPushItems({}, {}), std::invalid_argument); }},
      {{"[ERROR] Amount of data (5) must be divisible by the size of each value (8)\n"},
       [&] {
         EXPECT_THROW(store.BatchPushItems({1}, DenseMatrix<uint8_t>(Bytes(5), 5)),
                      std::invalid_argument);
       }},
      {{"[INFO] Pushing 2 items to Postgres\n",
        "[ERROR] Mismatch between number of keys and values\n"},
       [&] { EXPECT_THROW(store.BatchPushVariable({1, 2}, {Bytes{1}}), std::invalid_argument); }},
      {{"[ERROR] Failed to update map: Failed to execute atomic update: "},
       [&] {
         raw_->Exec("DROP TABLE " + raw_->Quote(items_));
         // Version 2 would match if the table were there, so this false comes from the failed
         // statement and not from a mismatch.
         EXPECT_FALSE(store.PushMap(1, Bytes{9}, 2, 2));
       }},
  };
  for (const auto& [lines, operation] : cases) {
    const std::string logged = LoggedLines(operation);
    for (const std::string& line : lines) EXPECT_THAT(logged, HasSubstr(line));
  }
}

TEST_F(PostgresStoreTest, RepeatedKeyInAFixedWidthBatchKeepsTheLaterRow) {
  PostgresKeystore& store = Open(DATA);
  Bytes rows;
  // Three rows of eight bytes filled with 1, 2 and 3. Key 5 takes the first and the third, so it
  // must end with 3s, and the repeat must not make the batch fail.
  for (uint8_t fill : {1, 2, 3}) rows.insert(rows.end(), 8, fill);
  store.BatchPushItems({5, 6, 5}, DenseMatrix<uint8_t>(std::move(rows), 8));
  EXPECT_EQ(store.GetItem(5), Bytes(8, 3));
  EXPECT_EQ(store.GetItem(6), Bytes(8, 2));
  EXPECT_EQ(store.GetNumItems(), 2u);
}

TEST_F(PostgresStoreTest, AnExistingTableIsUsedWithoutAColumnCheck) {
  // Text columns where the store would make varchar ones: the column check
  // would refuse them, but it runs only on a table the store created.
  raw_->Exec("CREATE TABLE " + raw_->Quote(items_) +
             " (key TEXT NOT NULL, value BYTEA NOT NULL, index_name BIGINT NOT NULL,"
             " PRIMARY KEY (key, index_name))");
  raw_->Exec("CREATE TABLE " + raw_->Quote(config_) +
             " (index_name TEXT PRIMARY KEY, config BYTEA NOT NULL)");
  PostgresKeystore& store = Open(DATA);
  store.BatchPushVariable({1}, {Bytes{1}});
  EXPECT_EQ(store.GetItem(1), Bytes{1});
  PostgresKeystore& config = Open(CONFIG);
  config.PushConfigItem("idx.vei", Bytes{2});
  EXPECT_EQ(config.LoadConfigItem("idx.vei"), Bytes{2});
}

// Counts, listings and deletes select by index number: an item table gains an
// index that leads with it (and then the key), also a table made before the
// index existed, and holds it once however often it is opened.
TEST_F(PostgresStoreTest, ItemTablesGainAnIndexOnTheIndexNumber) {
  // Counts the two-column indexes that have index_name first and key second. indkey numbers its
  // columns from 0. The primary key covers the same columns the other way round, so it is not
  // counted and a table made by hand starts at 0.
  const auto indexes_on_index_name = [&](const std::string& table) {
    return raw_->Value("SELECT count(*) FROM pg_index i JOIN pg_attribute a ON a.attrelid ="
                       " i.indrelid AND a.attnum = i.indkey[0] JOIN pg_attribute b ON"
                       " b.attrelid = i.indrelid AND b.attnum = i.indkey[1] WHERE i.indrelid ="
                       " to_regclass(" + raw_->Literal(raw_->Quote(table)) +
                       ") AND i.indnatts = 2 AND a.attname = 'index_name' AND b.attname = 'key'");
  };
  raw_->Exec("CREATE TABLE " + raw_->Quote(items_) +
             " (key VARCHAR(255) NOT NULL, value BYTEA NOT NULL, index_name BIGINT NOT NULL,"
             " PRIMARY KEY (key, index_name))");
  // The row is written as the store would write it: the key as decimal text and the index number
  // as the id plus the role. That lets the DATA store opened below count it as its own.
  raw_->Exec("INSERT INTO " + raw_->Quote(items_) + " VALUES ('7', '\\x01', " +
             std::to_string(index_id_ + DATA) + ")");
  ASSERT_EQ(indexes_on_index_name(items_), "0");
  PostgresKeystore& data = Open(DATA);
  EXPECT_EQ(indexes_on_index_name(items_), "1");
  EXPECT_EQ(data.GetNumItems(), 1u);
  // A further role and a further index number in the same table must find the index already there
  // and not add a second one.
  Open(INDEX);
  Open(DATA, "idx", 16);
  EXPECT_EQ(indexes_on_index_name(items_), "1");
  Open(CONFIG);  // its primary key is the index name: no index more
  EXPECT_EQ(raw_->Value("SELECT count(*) FROM pg_index WHERE indrelid = to_regclass(" +
                        raw_->Literal(raw_->Quote(config_)) + ")"),
            "1");
}

TEST_F(PostgresStoreTest, FixedWidthReadsPadAndCut) {
  PostgresKeystore& store = Open(INDEX);
  store.PushItem(1, Bytes{1, 2, 3, 4, 5});
  store.PushItem(2, Bytes(12, 7));
  auto rows = store.BatchGetItems({1, 2, 3});
  // Key 1 has five bytes and gets three zeros, key 2 has twelve and is cut to eight, and the
  // absent key 3 reads as eight zeros. The in-memory store throws on a stored value of the wrong
  // width instead.
  EXPECT_EQ(rows.data, (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(store.BatchGetItems({}).rows, 0u);
  store.SetValueSize(0);
  EXPECT_THROW(store.BatchGetItems({1}), std::invalid_argument);
}

TEST_F(PostgresStoreTest, VariablePushRefusalsAndEmptyValues) {
  PostgresKeystore& store = Open(ITEMS);
  EXPECT_EQ(ErrorOf([&] { store.BatchPushVariable({1, 2}, {Bytes{1}}); }),
            "Mismatch between number of keys and values");
  EXPECT_THROW(store.BatchPushVariable({1, 2}, {Bytes{1}}), std::invalid_argument);
  store.BatchPushVariable({1, 2}, {Bytes{}, Bytes{}});
  // The batch skips empty values and succeeds, so the count is still 0.
  EXPECT_EQ(store.GetNumItems(), 0u);
  store.PushItem(3, Bytes{});  // a single empty value is stored, not NULL
  EXPECT_EQ(store.GetNumItems(), 1u);
  EXPECT_TRUE(store.GetItem(3).empty());
}

TEST_F(PostgresStoreTest, ConfigurationRecords) {
  PostgresKeystore& index = Open(INDEX);
  PostgresKeystore& a = Open(CONFIG, "a");
  PostgresKeystore& ab = Open(CONFIG, "ab", 16);
  PostgresKeystore& a2 = Open(CONFIG, "a2", 32);
  EXPECT_EQ(ErrorOf([&] { index.PushConfigItem("idx.vei", Bytes{1}); }),
            "Cannot store config items in a non-config keystore");
  EXPECT_THROW(index.PushConfigItem("idx.vei", Bytes{1}), std::invalid_argument);
  // No role test on reads: an item table has no such column.
  EXPECT_THAT(ErrorOf([&] { index.LoadConfigItem("idx.vei"); }),
              StartsWith("Postgres get_item error: "));
  EXPECT_THAT(ErrorOf([&] { index.ConfigItemExists("idx.vei"); }),
              StartsWith("PostgreSQL query error: "));

  // The exception names the index without the record's ending, so \"idx.vei\" and a plain \"idx\"
  // give the same text; the log line keeps the full name.
  EXPECT_EQ(ErrorOf([&] { a.LoadConfigItem("idx.vei"); }),
            "Index name 'idx' does not exist in Postgres.");
  EXPECT_EQ(ErrorOf([&] { a.LoadConfigItem("idx"); }),
            "Index name 'idx' does not exist in Postgres.");
  EXPECT_THROW(a.PushConfigItem(std::string("a\0.vei", 6), Bytes{1}), std::invalid_argument);

  a.PushConfigItem("a.vei", Bytes{1});
  a.PushConfigItem("a.vvs", Bytes{2});
  ab.PushConfigItem("ab.vei", Bytes{3});
  a2.PushConfigItem("a2.vvs", Bytes{4});
  // The delete has to take both records of index \"a\" and leave those of \"ab\" and \"a2\", which
  // a match on the leading letter would remove too. All three stores share one table, so `a` can
  // look up the others' records.
  a.DeleteIndex();
  EXPECT_FALSE(a.ConfigItemExists("a.vei"));
  EXPECT_FALSE(a.ConfigItemExists("a.vvs"));
  EXPECT_TRUE(a.ConfigItemExists("ab.vei"));
  EXPECT_TRUE(a.ConfigItemExists("a2.vvs"));
}

TEST_F(PostgresStoreTest, ConstructionFailures) {
  // A configuration without a connection string or a table name fails when the missing optional is
  // read, before the store can be used.
  EXPECT_THROW(PostgresKeystore(DBConfig(velquin::POSTGRES, items_, std::nullopt), "i", 1, INDEX),
               std::bad_optional_access);
  EXPECT_THROW(PostgresKeystore(DBConfig(velquin::POSTGRES, std::nullopt, conninfo_), "i", 1, INDEX),
               std::bad_optional_access);
  const std::string secret = "not-the-password-" + suffix_;
  // Refused, wrong password, and strings libpq cannot parse (it echoes pieces of them).
  for (const std::string& conninfo :
       {"host=127.0.0.1 port=1 dbname=x user=postgres password=" + secret,
        conninfo_ + " password=" + secret,
        "postgresql://postgres:" + secret + "%zz@127.0.0.1:1/x",
        "host=127.0.0.1 password=a " + secret + " c"}) {
    const std::string error = ErrorOf([&] {
      PostgresKeystore(DBConfig(velquin::POSTGRES, items_, conninfo), "i", 1, INDEX);
    });
    EXPECT_THAT(error, StartsWith("Postgres connection error: "));
    EXPECT_THAT(error, Not(HasSubstr(secret)));
  }
}

TEST_F(PostgresStoreTest, CompareAndSetUnderContention) {
  ExpectCompareAndSetSerialises(
      [&] {
        // Each call opens its own connection to the same index number, so the stores compete for
        // the same two rows of the counter map.
        return std::make_unique<PostgresKeystore>(DBConfig(velquin::POSTGRES, items_, conninfo_),
                                                  "idx", index_id_, INDEX);
      },
      8, 25);
}

TEST_F(PostgresStoreTest, OnlyTheConnectionsOwnTableCountsAsPresent) {
  // A namesake with other columns in a schema off the search path, and the
  // names of catalog views: none is the store's table, so each is created.
  const std::string schema = "velquin_elsewhere_" + suffix_;
  const std::string namesake = "velquin_pg_namesake_" + suffix_;
  raw_->Exec("CREATE SCHEMA " + raw_->Quote(schema));
  // TearDown drops tables by unqualified name and would not reach into this schema, so the guard
  // removes it with the table inside, also when an assertion ends the test early.
  struct DropSchema {
    RawPostgres& raw;
    std::string name;
    ~DropSchema() { raw.TryExec("DROP SCHEMA IF EXISTS " + raw.Quote(name) + " CASCADE"); }
  } drop{*raw_, schema};
  raw_->Exec("CREATE TABLE " + raw_->Quote(schema) + "." + raw_->Quote(namesake) +
             " (key TEXT, value TEXT, index_name TEXT)");
  for (const std::string& table : {namesake, std::string("columns"), std::string("tables")}) {
    SCOPED_TRACE(table);
    // The catalog view names carry no suffix, so a table of that name left in the public schema by
    // an earlier run would be taken for the store's own.
    raw_->TryExec("DROP TABLE IF EXISTS public." + raw_->Quote(table));
    dropped_.push_back(table);
    for (int role : {DATA, CONFIG}) {
      // The DATA pass has just made an item table of this name. An existing table is used without
      // a column check, so the CONFIG store would run on the wrong columns if it stayed.
      if (role == CONFIG) raw_->TryExec("DROP TABLE IF EXISTS public." + raw_->Quote(table));
      PostgresKeystore* store = nullptr;
      ASSERT_NO_THROW(store = &Open(role, "idx", 0, table));
      if (role == CONFIG) {
        store->PushConfigItem("idx.vei", Bytes{1});
        EXPECT_EQ(store->LoadConfigItem("idx.vei"), Bytes{1});
      } else {
        store->PushItem(1, Bytes{2});
        EXPECT_EQ(store->GetItem(1), Bytes{2});
      }
      // to_regclass gives NULL for a table that does not exist, so \"t\" shows that the store made
      // its table in the public schema and did not use the namesake.
      EXPECT_EQ(raw_->Value("SELECT to_regclass(" + raw_->Literal("public." + raw_->Quote(table)) +
                            ") IS NOT NULL"),
                "t");
    }
  }
  stores_.clear();
}

TEST_F(PostgresStoreTest, KeyGroupsOfOneCallApplyWholeAndReadOneSnapshot) {
  PostgresKeystore& store = Open(DATA);
  // More keys than one statement carries: three groups.
  std::vector<uint64_t> keys(25000);
  std::vector<Bytes> values(keys.size(), Bytes{1});
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i + 1;
  store.BatchPushVariable(keys, values);

  // A delete refused in the last group leaves the earlier groups' rows too.
  const std::string function = raw_->Quote("velquin_refuse_" + suffix_);
  // The trigger compares text because keys are stored as text. Returning OLD lets the delete of
  // every other row go ahead, so only the last key's group fails.
  raw_->Exec("CREATE FUNCTION " + function +
             "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF OLD.key = '25000' THEN RAISE "
             "EXCEPTION 'key 25000 refused'; END IF; RETURN OLD; END $$");
  raw_->Exec("CREATE TRIGGER refuse BEFORE DELETE ON " + raw_->Quote(items_) +
             " FOR EACH ROW EXECUTE FUNCTION " + function + "()");
  EXPECT_THAT(ErrorOf([&] { store.BatchDeleteItems(keys); }), StartsWith("Batch delete failed: "));
  // The groups before the refused one had already deleted their rows, so a full count means that
  // all groups run in one transaction.
  EXPECT_EQ(store.GetNumItems(), keys.size());
  raw_->Exec("DROP FUNCTION " + function + " CASCADE");

  // A writer moves the first and the last key together; every read sees both
  // at one value.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    RawPostgres raw(conninfo_);
    const std::string table = raw.Quote(items_);
    for (int n = 2; !stop; ++n) {
      // The value alternates between 3 for even n and 2 for odd n, starting with 3. Both keys
      // change in one transaction, so no committed state after the first update has them
      // different, nor has the state before it.
      const std::string value = "'\\x" + std::string(n % 2 ? "02" : "03") + "'";
      raw.Exec("BEGIN; UPDATE " + table + " SET value = " + value +
               " WHERE key IN ('1', '25000'); COMMIT");
    }
  });
  int mismatches = 0;
  for (int read = 0; read < 30; ++read) {
    const std::vector<Bytes> got = store.BatchGetVariable(keys);
    // The two keys are in the first and the last group. If each group read its own snapshot, a
    // commit between them would show the old value at one end and the new one at the other.
    if (got.front() != got.back()) ++mismatches;
  }
  // The writer loops until it sees this flag, so the flag has to be set before the join.
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(PostgresStoreTest, ADeadlockedBatchIsRunAgainAndAppliesOnce) {
  PostgresKeystore& store = Open(DATA);
  store.BatchPushVariable({1, 2}, {Bytes{0}, Bytes{0}});
  RawPostgres other(conninfo_);
  RawPostgres watcher(conninfo_);
  const std::string table = other.Quote(items_);
  // The store's side finds the cycle first, so the batch is the one aborted.
  other.Exec("SET deadlock_timeout = '10s'");
  // The batch takes its two rows in an order of its own: try both orders on
  // the other side; one of them closes the cycle.
  int deadlocks = 0;
  // Suppose the batch locks row 1 before row 2. When the other side holds 1, the batch waits with
  // nothing in hand and no cycle forms. When it holds 2, the batch has 1 and waits for 2, and the
  // request for 1 closes the cycle.
  for (const auto& [first, second] : {std::pair{"1", "2"}, std::pair{"2", "1"}}) {
    other.Exec("BEGIN");
    other.Exec("UPDATE " + table + " SET value = '\\x09' WHERE key = '" + first + "'");
    std::string logged;
    std::string error;
    std::thread batch([&] {
      error = ErrorOf([&] {
        logged = LoggedLines([&] { store.BatchPushVariable({1, 2}, {Bytes{7}, Bytes{8}}); });
      });
    });
    // Once the batch waits for the first row, the other side asks for the second.
    while (watcher.Value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                         " AND query LIKE 'INSERT INTO " + table + "%'") == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // In the deadlocking order this blocks until the server aborts the batch. The empty error text
    // shows that the other side was not the one chosen.
    EXPECT_EQ(other.TryExec("UPDATE " + table + " SET value = '\\x09' WHERE key = '" + second +
                            "'"),
              "");
    // The batch needs rows this transaction holds, so it can finish, or finish its second run,
    // only after the commit; joining first would hang.
    other.Exec("COMMIT");
    batch.join();
    EXPECT_EQ(error, "(no exception)");
    // SQLSTATE 40P01 is PostgreSQL's code for a detected deadlock. The line proves that the batch
    // was really run again.
    if (logged.find("SQLSTATE 40P01, retrying") != std::string::npos) ++deadlocks;
    // Applied once, after the other transaction.
    EXPECT_EQ(store.BatchGetVariable({1, 2}), (std::vector<Bytes>{Bytes{7}, Bytes{8}}));
  }
  // Exactly one of the two orders closes a cycle, whichever row the batch takes first, so 0 would
  // mean that the retry was not exercised at all.
  EXPECT_EQ(deadlocks, 1);
}

// Another holder writes one of a batch's new keys and has not committed yet:
// the batch waits for it and, whether that holder commits or rolls back, ends
// with its own values, applied once.
TEST_F(PostgresStoreTest, ABatchWaitsForAnotherHoldersNewKeyAndWins) {
  RawPostgres other(conninfo_);
  RawPostgres watcher(conninfo_);
  const std::string table = other.Quote(items_);
  uint64_t key = 100;
  for (const std::string end : {"COMMIT", "ROLLBACK"}) {
    PostgresKeystore& store = Open(DATA);
    store.BatchPushVariable({key + 3}, {Bytes{1}});  // a new key, as are the batch's
    const std::vector<uint64_t> keys = {key, key + 1, key + 2};
    other.Exec("BEGIN");
    // With the first round's key 100 this inserts row 101 without committing. The primary key
    // makes the batch's insert of 101 wait until it is known whether that row will exist.
    other.Exec("INSERT INTO " + table + " VALUES ('" + std::to_string(key + 1) + "', '\\x09', " +
               std::to_string(index_id_ + DATA) + ")");
    std::string error;
    std::thread batch([&] {
      error = ErrorOf([&] { store.BatchPushVariable(keys, {Bytes{7}, Bytes{8}, Bytes{9}}); });
    });
    while (watcher.Value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                         " AND query LIKE 'INSERT INTO " + table + "%'") == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After COMMIT the row exists with value 9 and the batch has to overwrite it; after ROLLBACK
    // it never existed and the batch inserts it. Both must end with 8.
    other.Exec(end);
    batch.join();
    EXPECT_EQ(error, "(no exception)") << end;
    EXPECT_EQ(store.BatchGetVariable(keys), (std::vector<Bytes>{Bytes{7}, Bytes{8}, Bytes{9}})) << end;
    // The three keys of the batch and the one pushed before it, 103 in the first round. The rows
    // are deleted afterwards so that the next round, from key 110, counts 4 again.
    EXPECT_EQ(store.GetNumItems(), 4u) << end;
    store.BatchDeleteItems({key, key + 1, key + 2, key + 3});
    key += 10;
  }
}

TEST_F(PostgresStoreTest, LocksExcludeAcrossConnections) {
  // Each call makes a separate connection to the same index and hands the store to the caller. The
  // checks depend on that, since they destroy stores themselves, in the forked child too.
  StoreOpener open = [&] {
    return std::make_unique<PostgresKeystore>(DBConfig(velquin::POSTGRES, items_, conninfo_),
                                              "idx", index_id_, INDEX);
  };
  ExpectLocksExcludeAcrossStores(open);
  ExpectExclusiveWaiterBlocksLaterShared(open);
  // The session's lock goes with its connection, at once.
  ExpectKilledHolderReleases(open, std::chrono::milliseconds(0), std::chrono::milliseconds(3000));
  ExpectForkedChildLeavesTheLockAlone(open);

  // The same index number in another table is another index.
  const std::string elsewhere = "velquin_pg_other_" + suffix_;
  dropped_.push_back(elsewhere);
  auto here = open();
  auto lock = here->AcquireLock(1, LockMode::kExclusive, std::chrono::milliseconds(0));
  PostgresKeystore& other = Open(INDEX, "idx", 0, elsewhere);
  // Index number, role and lock id all equal those held by `here`. With no time to wait, this
  // succeeds only if the table is part of what the lock stands for.
  EXPECT_NE(other.AcquireLock(1, LockMode::kExclusive, std::chrono::milliseconds(0)), nullptr);
}

}  // namespace
}  // namespace velquin_test
