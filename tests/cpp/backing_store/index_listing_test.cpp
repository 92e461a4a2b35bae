#include "backing_store/index_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backing_store/error_of.h"
#include "backing_store/postgres_test_support.h"
#include "backing_store/server_env.h"

namespace velquin_test {
namespace {

using testing::StartsWith;
using velquin::DBConfig;
using velquin_encrypted_index::internal::backing_store::ListPostgresIndexes;

TEST(IndexListingArguments, RefusedBeforeConnecting) {
  EXPECT_EQ(ErrorOf([] { ListPostgresIndexes(DBConfig(velquin::POSTGRES)); }),
            "table_name is not set in DBConfig.");
  EXPECT_EQ(ErrorOf([] { ListPostgresIndexes(DBConfig(velquin::POSTGRES, "t")); }),
            "Database connection string is missing in the configuration.");
  EXPECT_THROW(ListPostgresIndexes(DBConfig(velquin::POSTGRES)), std::invalid_argument);
  EXPECT_THROW(ListPostgresIndexes(DBConfig(velquin::POSTGRES, std::string(64, 't'), "x")),
               std::invalid_argument);
  for (const std::string conninfo :
       {"host=127.0.0.1 port=1 password=s3cret-text", "postgresql://u:s3cret-text%zz@127.0.0.1:1/x"}) {
    const std::string error =
        ErrorOf([&] { ListPostgresIndexes(DBConfig(velquin::POSTGRES, "t", conninfo)); });
    EXPECT_THAT(error, StartsWith("Failed to connect to PostgreSQL: "));
    EXPECT_THAT(error, testing::Not(testing::HasSubstr("s3cret")));
  }
}

class IndexListingTest : public testing::Test {
 protected:
  void SetUp() override {
    VELQUIN_SERVER_ENV(conninfo, "VELQUIN_PG_CONN");
    suffix_ = UniqueSuffix();
    // Its own application name, so the test can see whether its connection stayed open.
    application_ = "velquin_listing_" + suffix_;
    conninfo_ = conninfo + " application_name=" + application_;
    raw_ = std::make_unique<RawPostgres>(conninfo);
    table_ = "Index Records " + suffix_;
    raw_->Exec("CREATE TABLE " + raw_->Quote(table_) +
               " (index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL)");
  }
  void TearDown() override {
    if (raw_) raw_->TryExec("DROP TABLE IF EXISTS " + raw_->Quote(table_));
  }
  void Insert(const std::string& name) {
    raw_->Exec("INSERT INTO " + raw_->Quote(table_) + " VALUES (" + raw_->Literal(name) +
               ", '\\x00')");
  }
  // The server drops a closed session a moment after the client hangs up, so
  // give it that moment; a connection left open stays counted.
  std::string OpenConnections() {
    std::string count;
    for (int i = 0; i < 100; ++i) {
      count = raw_->Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = " +
                          raw_->Literal(application_));
      if (count == "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count;
  }

  std::string suffix_, application_, conninfo_, table_;
  std::unique_ptr<RawPostgres> raw_;
};

TEST_F(IndexListingTest, ListsTheStoredStatesInRowOrder) {
  const DBConfig config(velquin::POSTGRES, table_, conninfo_);
  EXPECT_TRUE(ListPostgresIndexes(config).empty());
  for (const char* name : {"a.vei", "a.vvs", "b.vvs", ".vvs", "x.vvs", "vvs", "c.vvsx", "d.VVS"}) {
    Insert(name);
  }
  EXPECT_EQ(ListPostgresIndexes(config), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(OpenConnections(), "0");
}

TEST_F(IndexListingTest, TableNameIsExact) {
  Insert("mine.vvs");
  // Another case of the name is another table, which does not exist.
  std::string lower = table_;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string error =
      ErrorOf([&] { ListPostgresIndexes(DBConfig(velquin::POSTGRES, lower, conninfo_)); });
  EXPECT_THAT(error, StartsWith("Failed to execute query: "));
  // The failed call closed its connection.
  EXPECT_EQ(OpenConnections(), "0");
  EXPECT_EQ(ListPostgresIndexes(DBConfig(velquin::POSTGRES, table_, conninfo_)),
            std::vector<std::string>{"mine"});
  const std::string quoted = "x\" ; DROP TABLE \"" + table_;
  EXPECT_THAT(ErrorOf([&] { ListPostgresIndexes(DBConfig(velquin::POSTGRES, quoted, conninfo_)); }),
              StartsWith("Failed to execute query: "));
  EXPECT_EQ(ListPostgresIndexes(DBConfig(velquin::POSTGRES, table_, conninfo_)).size(), 1u);
}

}  // namespace
}  // namespace velquin_test
