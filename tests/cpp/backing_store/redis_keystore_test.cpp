#include "backing_store/redis_keystore.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "backing_store/compare_and_set_contention.h"
#include "backing_store/error_of.h"
#include "backing_store/keystore_conformance.h"
#include "backing_store/lock_contention.h"
#include "backing_store/log_capture.h"
#include "backing_store/server_env.h"

namespace velquin_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using velquin::DBConfig;
using velquin_encrypted_index::DenseMatrix;
using velquin_encrypted_index::internal::backing_store::CONFIG;
using velquin_encrypted_index::internal::backing_store::DATA;
using velquin_encrypted_index::internal::backing_store::INDEX;
using velquin_encrypted_index::internal::backing_store::LockMode;
using velquin_encrypted_index::internal::backing_store::RedisKeystore;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

std::string PlainConnection() {
  return "host:" + RequiredServerEnv("VELQUIN_REDIS_HOST") +
         ",port:" + RequiredServerEnv("VELQUIN_REDIS_PORT") + ",db:0";
}

// Without the servers (and outside CI) the suite is left out; the fixtures
// below report the skip.
std::vector<KeystoreFactory> RedisFactories() {
  // In CI the factory is listed even when the port variable is missing, so the run asks for the
  // required variables instead of quietly dropping the suite.
  if (!ServerEnv("VELQUIN_REDIS_PORT") && !InCi()) return {};
  return {KeystoreFactory{"Redis",
                          [](const std::string& name, uint64_t id, int role) {
                            // The table name is the same for every conformance store, so their
                            // configuration records share one hash; name, id and role have to keep
                            // them apart.
                            DBConfig config(velquin::REDIS, "velquin_conformance_config",
                                            PlainConnection());
                            return std::make_unique<RedisKeystore>(config, name, id, role);
                          },
                          true}};
}

// Needed because RedisFactories may return an empty list: GoogleTest otherwise reports a
// parameterized suite that produced no tests as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeystoreConformance);
INSTANTIATE_TEST_SUITE_P(Redis, KeystoreConformance, testing::ValuesIn(RedisFactories()),
                         FactoryName);

// Builds the 8 raw bytes that serve both as the key of an item hash and as the field of an item,
// low byte first: 0x0102 becomes 02 01 00 00 00 00 00 00.
std::string LittleEndian(uint64_t value) {
  std::string bytes(8, '\0');
  // Shifting the value, rather than copying its memory, gives the same bytes whatever the byte
  // order of the host.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// ---------------------------------------------------------------------------
// The connection string, without a server.

struct ParseCase {
  std::string text;
  std::map<std::string, std::string> pairs;
};

// Traces of the less obvious rows: a value runs from the first colon to the next comma, so
// "host:a:b" gives "a:b". Text after the last comma without a colon is dropped. A URL parses as
// the single key "redis", which is why the next test sees the host reported missing for one.
TEST(RedisConnectionString, Grammar) {
  const std::vector<ParseCase> cases = {
      {"host:h,port:6379,db:0,ssl:true",
       {{"host", "h"}, {"port", "6379"}, {"db", "0"}, {"ssl", "true"}}},
      {"host:a,port:1,host:b", {{"host", "b"}, {"port", "1"}}},  // later pair wins
      {"host:h,port:1,db:", {{"host", "h"}, {"port", "1"}}},     // empty last value ignored
      {"host:,port:1", {{"host", ""}, {"port", "1"}}},           // empty inner value kept
      {"host:h,port:1,trailing", {{"host", "h"}, {"port", "1"}}},
      {"host:h,junk,port:1", {{"host", "h"}, {"junk,port", "1"}}},  // a key runs to the colon
      {"host:a:b,port:1", {{"host", "a:b"}, {"port", "1"}}},
      {" Host:h, port:1", {{" Host", "h"}, {" port", "1"}}},  // no trimming, case kept
      {"redis://h:6379", {{"redis", "//h:6379"}}},
      {"", {}},
      {"no colon at all", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedisKeystore::ParseConnectionString(c.text), c.pairs) << "text: " << c.text;
  }
}

struct RefusalCase {
  // Empty means a DBConfig with no connection string at all, which is a different refusal from a
  // string that lacks a key.
  std::optional<std::string> connection;
  std::string error;
};

// The full message is compared, so a case that got as far as connecting would show "Failed to
// connect to Redis: " instead and fail. The URL case lacks all three keys and names the host, so
// the host is looked up first. "x" has no leading digits, "1a" has digits with a tail, and
// 99999999999 exceeds a 32-bit int, which gives three separate messages.
TEST(RedisConnectionString, RefusedBeforeConnecting) {
  const std::vector<RefusalCase> cases = {
      {std::nullopt, "Redis connection string not provided"},
      {"host:127.0.0.1,port:1", "Missing Redis key: 'db'"},
      {"port:1,db:0", "Missing Redis key: 'host'"},
      {"host:127.0.0.1,db:0", "Missing Redis key: 'port'"},
      {"redis://127.0.0.1:6379", "Missing Redis key: 'host'"},
      {"host:127.0.0.1,port:1,db:x", "Invalid Redis DB value (not a number): x"},
      {"host:127.0.0.1,port:1,db:1a", "Invalid Redis DB value: 1a"},
      {"host:127.0.0.1,port:1,db:99999999999", "Invalid Redis DB value (out of range): 99999999999"},
      {"host:127.0.0.1,port:1,db:0,timeout:0",
       "Invalid Redis timeout value (seconds, more than 0): 0"},
      {"host:127.0.0.1,port:1,db:0,timeout:-1",
       "Invalid Redis timeout value (seconds, more than 0): -1"},
      {"host:127.0.0.1,port:1,db:0,timeout:5s",
       "Invalid Redis timeout value (seconds, more than 0): 5s"},
      {"host:127.0.0.1,port:1,db:0,timeout:x",
       "Invalid Redis timeout value (seconds, more than 0): x"},
  };
  for (const auto& c : cases) {
    DBConfig config(velquin::REDIS, "t", c.connection);
    try {
      RedisKeystore store(config, "i", 1, INDEX);
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "accepted " << c.connection.value_or("(none)");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // These two stand apart from the table because neither exception derives from
  // std::runtime_error: a port that is no number gives std::invalid_argument, an absent table name
  // std::bad_optional_access.
  EXPECT_THROW(RedisKeystore(DBConfig(velquin::REDIS, "t", "host:127.0.0.1,port:x,db:0"), "i", 1,
                             INDEX),
               std::invalid_argument);
  EXPECT_THROW(RedisKeystore(DBConfig(velquin::REDIS, std::nullopt, "host:127.0.0.1,port:1,db:0"),
                             "i", 1, INDEX),
               std::bad_optional_access);
}

TEST(RedisConnectionString, RefusedConnection) {
  // Port 1 on loopback: nothing listens there.
  DBConfig config(velquin::REDIS, "t", "host:127.0.0.1,port:1,db:0");
  // Only the prefix is compared, since the rest of the text is the reason for the failed
  // connection.
  EXPECT_THAT(ErrorOf([&] { RedisKeystore store(config, "i", 1, INDEX); }),
              StartsWith("Failed to connect to Redis: "));
}

// ---------------------------------------------------------------------------
// Against the plain server.

struct RawReplyDeleter {
  // A reply may be a tree of nested replies; freeReplyObject releases all of it, which plain
  // delete would not.
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RawReply = std::unique_ptr<redisReply, RawReplyDeleter>;

// A second, plain connection to look at or spoil what the store wrote.
class RawRedis {
 public:
  RawRedis(const std::string& host, int port) {
    context_ = redisConnect(host.c_str(), port);
    if (context_ == nullptr || context_->err) throw std::runtime_error("raw connect failed");
  }
  ~RawRedis() { redisFree(context_); }
  // Sends each argument with its length, so NUL bytes, '%' and newlines reach the server
  // unchanged. An error from the server is returned as a reply of type REDIS_REPLY_ERROR and does
  // not throw; the caller checks the type where it matters. The argument pointers refer into args,
  // which outlives the call.
  RawReply Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    return RawReply(static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data())));
  }

 private:
  redisContext* context_;
};

class RedisStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    VELQUIN_SERVER_ENV(host, "VELQUIN_REDIS_HOST");
    VELQUIN_SERVER_ENV(port, "VELQUIN_REDIS_PORT");
    host_ = host;
    port_ = std::stoi(port);
    raw_ = std::make_unique<RawRedis>(host_, port_);
    suffix_ = UniqueSuffix();
    table_ = "velquin_redis_test_" + suffix_;
    // UniqueSuffix must be a decimal number here. The shift leaves the low 8 bits free for the
    // role and for the offset given to Open: suffix 5 gives 1280, and a store's hashes are
    // numbered 1280 plus its offset and role.
    index_id_ = std::stoull(suffix_) << 8;
  }
  void TearDown() override {
    // Errors are swallowed per store, so one that a test left in a bad state does not keep the
    // others from being cleaned up.
    for (auto& store : stores_) {
      try {
        store->DeleteIndex();
      } catch (...) {
      }
    }
    // raw_ is null when SetUp ended early, since GoogleTest still calls TearDown then. The whole
    // table is deleted because DeleteIndex leaves configuration records stored under other names.
    if (raw_) raw_->Run({"DEL", table_});
  }

  std::string Connection() const {
    return "host:" + host_ + ",port:" + std::to_string(port_) + ",db:0";
  }
  // The fixture owns the store. The reference stays valid when stores_ grows, because the vector
  // moves the pointers and not the stores, so a test may hold several at once.
  RedisKeystore& Open(int role, const std::string& name = "idx", uint64_t offset = 0) {
    stores_.push_back(std::make_unique<RedisKeystore>(DBConfig(velquin::REDIS, table_, Connection()),
                                                      name, index_id_ + offset, role));
    return *stores_.back();
  }

  std::string host_;
  int port_ = 0;
  std::unique_ptr<RawRedis> raw_;
  std::string suffix_;
  std::string table_;
  uint64_t index_id_ = 0;
  std::vector<std::unique_ptr<RedisKeystore>> stores_;
};

TEST_F(RedisStoreTest, LayoutOfHashesAndVersionText) {
  RedisKeystore& store = Open(INDEX);
  // The number both hashes are named after: as 8 raw bytes for the items, as decimal text for the
  // maps and their versions.
  const uint64_t n = index_id_ + INDEX;
  store.PushItem(0x0102030405060708ULL, Bytes{9});
  // The last argument is the version the caller expects. With no version stored, 0 matches, the
  // map is written and the version becomes 1; the same call again still expects 0 and is refused.
  // The key is the largest uint64_t, so a signed conversion would show up in the field name read
  // below.
  ASSERT_TRUE(store.PushMap(~uint64_t{0}, Bytes{1, 2}, 42, 0));
  EXPECT_FALSE(store.PushMap(~uint64_t{0}, Bytes{3}, 42, 0));

  RawReply item = raw_->Run({"HGET", LittleEndian(n), LittleEndian(0x0102030405060708ULL)});
  ASSERT_EQ(item->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(item->str, item->len), "\x09");
  RawReply version = raw_->Run({"HGET", std::to_string(n), "42"});
  ASSERT_EQ(version->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(version->str, version->len), "1");
  // Still the bytes of the first push, so the refused one changed neither the version nor the map.
  RawReply map = raw_->Run({"HGET", std::to_string(n), std::to_string(~uint64_t{0})});
  EXPECT_EQ(std::string(map->str, map->len), "\x01\x02");

  // The counter map is not one of the items.
  EXPECT_EQ(store.GetAllKeys(), std::vector<uint64_t>{0x0102030405060708ULL});
  EXPECT_EQ(store.GetNumItems(), 1u);

  store.DeleteIndex();
  // EXISTS answers how many of the named keys exist, so 0 means both hashes are gone.
  EXPECT_EQ(raw_->Run({"EXISTS", LittleEndian(n), std::to_string(n)})->integer, 0);
}

TEST_F(RedisStoreTest, UnreadableVersionReadsZero) {
  RedisKeystore& store = Open(INDEX);
  raw_->Run({"HSET", std::to_string(index_id_), "42", "abc"});
  // A read takes a version it cannot parse as 0, and an absent map as empty bytes.
  auto [map, version] = store.GetMap(~uint64_t{0}, 42);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(version, 0u);
  // The script compares texts: "abc" is no version 0, so nothing is written.
  EXPECT_FALSE(store.PushMap(~uint64_t{0}, Bytes{1}, 42, 0));
}

TEST_F(RedisStoreTest, LinesOfRefusedPushesMissingRecordsAndBadVersions) {
  RedisKeystore& store = Open(INDEX);
  RedisKeystore& config = Open(CONFIG);
  ASSERT_TRUE(store.PushMap(1, Bytes{1}, 2, 0));
  // Each operation is paired with the lines it must log. The lines are searched for inside all
  // that was logged, so others may appear around them. The push above leaves version 1, which the
  // first case collides with by expecting 0.
  const std::vector<std::pair<std::vector<std::string>, std::function<void()>>> cases = {
      {{"[WARNING] Version check failed, update aborted\n"},
       [&] { EXPECT_FALSE(store.PushMap(1, Bytes{9}, 2, 0)); }},
      {{"[ERROR] Index name 'abc.vei' does not exist in Redis.\n"},
       [&] { EXPECT_THROW(config.LoadConfigItem("abc.vei"), std::runtime_error); }},
      {{"[WARNING] Failed to parse version: "},
       [&] {
         // Replaces the version "1" with text that does not parse, through the other connection,
         // so that the read has something to warn about.
         raw_->Run({"HSET", std::to_string(index_id_ + INDEX), "2", "abc"});
         EXPECT_EQ(store.GetMap(1, 2).second, 0u);
       }},
      {{"[INFO] Pushing 0 items to Redis\n"},
       [&] { EXPECT_THROW(store.BatchPushItems({}, {}), std::invalid_argument); }},
      // This store's line gives the totals without parentheses.
      {{"[ERROR] Amount of data 5 must be divisible by the size of each value 8\n"},
       [&] {
         // One key with 5 bytes: 5 is not a multiple of the 8 bytes a fixed-width value takes.
         EXPECT_THROW(store.BatchPushItems({1}, DenseMatrix<uint8_t>(Bytes(5), 5)),
                      std::invalid_argument);
       }},
      {{"[INFO] Pushing variable 2 items to Redis\n",
        "[ERROR] Mismatch between number of keys (2) and batch size (1)\n"},
       [&] { EXPECT_THROW(store.BatchPushVariable({1, 2}, {Bytes{1}}), std::invalid_argument); }},
  };
  for (const auto& [lines, operation] : cases) {
    const std::string logged = LoggedLines(operation);
    for (const std::string& line : lines) EXPECT_THAT(logged, HasSubstr(line));
  }
}

TEST_F(RedisStoreTest, FixedWidthReadsRefuseOtherWidths) {
  RedisKeystore& store = Open(INDEX);
  store.PushItem(7, Bytes(5, 1));
  store.PushItem(8, Bytes{});
  EXPECT_EQ(ErrorOf([&] { store.BatchGetItems({7}); }),
            "Key 7 has unexpected value size: 5 (expected 8)");
  // Key 1 was never stored and is passed over, while key 8 holds an empty value and is refused:
  // absent and empty are different cases for a fixed-width read.
  EXPECT_EQ(ErrorOf([&] { store.BatchGetItems({1, 8}); }),
            "Key 8 has unexpected value size: 0 (expected 8)");
  // Variable reads take any width; an empty stored value reads as empty.
  auto values = store.BatchGetVariable({7, 8});
  EXPECT_EQ(values[0], Bytes(5, 1));
  EXPECT_TRUE(values[1].empty());

  // A refusal in the first of several pipelined reads still consumes every
  // reply: the next command gets its own answer.
  std::vector<uint64_t> many(2500);
  // Apart from the first entry, replaced below, these are the keys 101 to 2599, none of them
  // stored, so key 7 alone can be refused.
  for (size_t i = 0; i < many.size(); ++i) many[i] = 100 + i;
  many[0] = 7;
  EXPECT_EQ(ErrorOf([&] { store.BatchGetItems(many); }),
            "Key 7 has unexpected value size: 5 (expected 8)");
  EXPECT_EQ(store.GetItem(7), Bytes(5, 1));
  EXPECT_EQ(store.GetNumItems(), 2u);
}

TEST_F(RedisStoreTest, LentValuesStayInKeyOrderAndOutliveTheStore) {
  // Several pipelined replies' worth of keys, every third one absent, each
  // value of its own width and bytes.
  const auto value_of = [](uint64_t key) { return Bytes(1 + key % 37, static_cast<uint8_t>(key)); };
  std::vector<uint64_t> keys(2500), stored;
  std::vector<Bytes> values;
  for (uint64_t i = 0; i < keys.size(); ++i) {
    // Keys go down from 5000 to 2, so an answer sorted by key instead of by request would be
    // noticed.
    keys[i] = 5000 - 2 * i;
    // Positions 0, 3, 6 and so on stay absent: 834 of the 2500 keys, which leaves 1666 stored.
    if (i % 3 == 0) continue;
    stored.push_back(keys[i]);
    values.push_back(value_of(keys[i]));
  }
  // Declared outside the block so that the views are read only after the store they came from has
  // been destroyed.
  velquin_encrypted_index::internal::backing_store::ValueViews views;
  {
    RedisKeystore store(DBConfig(velquin::REDIS, table_, Connection()), "lent", index_id_, DATA);
    store.BatchPushVariable(stored, values);
    views = store.BatchViewVariable(keys);
    // Later commands of the store and its end leave the lent values alone.
    EXPECT_EQ(store.BatchGetVariable({keys[1]})[0], value_of(keys[1]));
    store.BatchDeleteItems(stored);
    store.DeleteIndex();
  }
  ASSERT_EQ(views.values.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Copied out of the view, because a view is only a range of bytes and the expected value is a
    // vector.
    const Bytes got(views.values[i].begin(), views.values[i].end());
    EXPECT_EQ(got, i % 3 == 0 ? Bytes{} : value_of(keys[i])) << i;
  }
}

TEST_F(RedisStoreTest, ErrorRepliesAreFailures) {
  RedisKeystore& store = Open(INDEX);
  RedisKeystore& config = Open(CONFIG);
  const uint64_t n = index_id_ + INDEX;
  // Every key the stores use now holds a plain string: each command gets WRONGTYPE.
  raw_->Run({"SET", LittleEndian(n), "x"});
  raw_->Run({"SET", std::to_string(n), "x"});
  raw_->Run({"SET", table_, "x"});
  // One row of 8 bytes passes the local width check, so the push reaches the server and fails
  // there.
  DenseMatrix<uint8_t> row(1, 8);

  // Every operation must name its own command and pass on the server's text. Redis's DEL accepts a
  // key of any type, so the WRONGTYPE behind the "DEL command failed" prefix comes from a hash
  // command used to remove the configuration records.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"HSET command failed: ", [&] { store.PushItem(1, Bytes{1}); }},
      {"HSET command failed in batch execution: ",
       [&] { store.BatchPushVariable({1, 2}, {Bytes{1}, Bytes{2}}); }},
      {"HSET command failed in batch execution: ", [&] { store.BatchPushItems({1}, row); }},
      {"HGET command failed: ", [&] { store.GetItem(1); }},
      {"HDEL command failed: ", [&] { store.DeleteItem(1); }},
      {"HDEL command failed: ", [&] { store.BatchDeleteItems({1, 2}); }},
      {"HMGET command failed: ", [&] { store.BatchGetVariable({1}); }},
      {"HMGET command failed: ", [&] { store.BatchGetItems({1}); }},
      {"HMGET command failed: ", [&] { store.GetMap(1, 2); }},
      {"EVAL command failed: ", [&] { store.PushMap(1, Bytes{1}, 2, 0); }},
      {"HLEN command failed: ", [&] { store.GetNumItems(); }},
      {"HKEYS command failed: ", [&] { store.GetAllKeys(); }},
      {"Redis HSET error: ", [&] { config.PushConfigItem("idx.vei", Bytes{1}); }},
      {"Redis HGET error: ", [&] { config.LoadConfigItem("idx.vei"); }},
      {"Redis HEXISTS error: ", [&] { config.ConfigItemExists("idx.vei"); }},
      {"DEL command failed: ", [&] { config.DeleteIndex(); }},
  };
  for (const auto& [prefix, operation] : cases) {
    const std::string error = ErrorOf(operation);
    EXPECT_THAT(error, StartsWith(prefix));
    EXPECT_THAT(error, HasSubstr("WRONGTYPE")) << prefix;
  }

  // The connection is still in step: the next commands answer normally.
  raw_->Run({"DEL", LittleEndian(n), std::to_string(n), table_});
  store.BatchPushVariable({1, 2}, {Bytes{1}, Bytes{2}});
  // Reads in the opposite order to the push; a leftover reply from the failed batches would shift
  // these answers.
  EXPECT_EQ(store.BatchGetVariable({2, 1}), (std::vector<Bytes>{Bytes{2}, Bytes{1}}));
  EXPECT_TRUE(store.PushMap(1, Bytes{1}, 2, 0));
  config.PushConfigItem("idx.vei", Bytes{3});
  EXPECT_EQ(config.LoadConfigItem("idx.vei"), Bytes{3});
}

TEST_F(RedisStoreTest, ConfigurationRecordsPerIndexAndName) {
  // Both stores write to the one table hash, and "a" is the beginning of "ab", so deleting by
  // prefix would take the other index's records too.
  RedisKeystore& a = Open(CONFIG, "a");
  RedisKeystore& ab = Open(CONFIG, "ab", 16);
  a.PushConfigItem("a.vei", Bytes{1});
  a.PushConfigItem("a.vvs", Bytes{2});
  ab.PushConfigItem("ab.vei", Bytes{3});
  // Names are bytes: NUL, '%' and newline are part of the name.
  const std::string odd("n\0%s\n.vei", 9);
  a.PushConfigItem(odd, Bytes{0, '%'});
  EXPECT_EQ(a.LoadConfigItem(odd), (Bytes{0, '%'}));
  // Would be true if the stored name had been cut off at its NUL byte.
  EXPECT_FALSE(a.ConfigItemExists(std::string("n")));

  // The message shows the name without its 4-character suffix.
  EXPECT_EQ(ErrorOf([&] { a.LoadConfigItem("abc.vei"); }),
            "Index name 'abc' does not exist in Redis.");
  // Shorter than the suffix: shown whole.
  EXPECT_EQ(ErrorOf([&] { a.LoadConfigItem("abc"); }), "Index name 'abc' does not exist in Redis.");

  a.DeleteIndex();
  EXPECT_FALSE(a.ConfigItemExists("a.vei"));
  EXPECT_FALSE(a.ConfigItemExists("a.vvs"));
  EXPECT_TRUE(ab.ConfigItemExists("ab.vei"));
  // DeleteIndex removes the records named after its own index only; this one stays until TearDown
  // drops the table.
  EXPECT_TRUE(a.ConfigItemExists(odd));
}

TEST_F(RedisStoreTest, TableNamesAreBinarySafe) {
  // Must be set before Open, which builds the store's configuration from table_; TearDown then
  // deletes this same name. The 14 bytes include the embedded NUL.
  table_ = std::string("velquin %s\0%n\n", 14) + suffix_;
  RedisKeystore& store = Open(CONFIG);
  store.PushConfigItem("idx.vvs", Bytes{5});
  RawReply reply = raw_->Run({"HGET", table_, "idx.vvs"});
  ASSERT_EQ(reply->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(reply->str, reply->len), "\x05");
}

TEST_F(RedisStoreTest, SslFlagIsExactlyTrueOrOne) {
  // None of these spellings turns TLS on, not even "TRUE". Asking for the number of items makes
  // sure the server really answers over the plain connection.
  for (const std::string flag : {"TRUE", "yes", "false"}) {
    DBConfig config(velquin::REDIS, table_, Connection() + ",ssl:" + flag);
    RedisKeystore store(config, "idx", index_id_, DATA);  // plain connection works
    EXPECT_EQ(store.GetNumItems(), 0u);
  }
  // ssl:1 speaks TLS to the plain port, which cannot answer it.
  DBConfig config(velquin::REDIS, table_, Connection() + ",ssl:1");
  EXPECT_EQ(ErrorOf([&] { RedisKeystore store(config, "idx", index_id_, DATA); }),
            "SSL configuration failed: Failed to initiate SSL connection to Redis");
}

TEST_F(RedisStoreTest, CompareAndSetUnderContention) {
  // Each store made here has a connection of its own to the same index. PushMap compares and
  // writes inside a server-side script, so the competing writers meet on the server and not in
  // this process.
  ExpectCompareAndSetSerialises(
      [&] {
        return std::make_unique<RedisKeystore>(DBConfig(velquin::REDIS, table_, Connection()),
                                               "idx", index_id_, INDEX);
      },
      8, 40);
}

TEST_F(RedisStoreTest, LocksExcludeAcrossConnections) {
  StoreOpener open = [&] {
    return std::make_unique<RedisKeystore>(DBConfig(velquin::REDIS, table_, Connection()), "idx",
                                           index_id_, INDEX);
  };
  ExpectLocksExcludeAcrossStores(open);
  ExpectExclusiveWaiterBlocksLaterShared(open);
  ExpectForkedChildLeavesTheLockAlone(open);

  // Lock keys are keys of their own: the index's counts and listings never
  // see them, and a lock given back leaves nothing behind.
  RedisKeystore& store = Open(INDEX);
  store.PushItem(5, Bytes{5});
  char hex[32];
  // The lock key carries the index number in lower-case hex and then the lock's own number: an
  // index number of 1280 with lock 7 gives "velquin:lock:500:7". Sixteen hex digits and the
  // terminator fit well within the buffer.
  std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(index_id_ + INDEX));
  const std::string lock_key = std::string("velquin:lock:") + hex + ":7";
  {
    // A wait of 0 means one attempt without waiting. The lock is given back when the block ends,
    // and the key must be gone by the next command.
    auto lock = store.AcquireLock(7, LockMode::kExclusive, milliseconds(0));
    EXPECT_EQ(store.GetNumItems(), 1u);
    EXPECT_EQ(store.GetAllKeys(), std::vector<uint64_t>{5});
    EXPECT_EQ(raw_->Run({"EXISTS", lock_key})->integer, 1);
  }
  EXPECT_EQ(raw_->Run({"EXISTS", lock_key})->integer, 0);
}

// Leases: a killed holder's lock lapses after its lifetime (15 s), while a
// holder that keeps it longer than that still has it, renewed.
TEST_F(RedisStoreTest, LeasesLapseAfterAKillAndLastWhileRenewed) {
  StoreOpener open = [&] {
    return std::make_unique<RedisKeystore>(DBConfig(velquin::REDIS, table_, Connection()), "idx",
                                           index_id_, INDEX);
  };
  auto holder = open();
  auto other = open();
  // Read before the lock is taken, so the deadline of 17 s below counts from the start of this
  // lease and includes the time spent on the killed holder.
  const auto taken = std::chrono::steady_clock::now();
  auto held = holder->AcquireLock(2, LockMode::kExclusive, milliseconds(0));
  // The two limits lie on either side of the 15 s lifetime. It runs while the lock above is held,
  // so both waits overlap instead of adding up.
  ExpectKilledHolderReleases(open, milliseconds(10000), milliseconds(16000));
  std::this_thread::sleep_until(taken + milliseconds(17000));
  // About 17 s have passed, more than one lifetime, so the lock can still be held only because it
  // was renewed.
  EXPECT_THAT(ErrorOf([&] { other->AcquireLock(2, LockMode::kShared, milliseconds(0)); }),
              StartsWith("Timed out after 0 s waiting for another holder of the index"));
  held.reset();
  EXPECT_NE(other->AcquireLock(2, LockMode::kShared, milliseconds(0)), nullptr);
}

constexpr uint64_t kMapKey = ~uint64_t{0};

// While a lock is held, the store's writes go through the check of its lease:
// large batches land whole and exact, and the counter map advances as usual.
TEST_F(RedisStoreTest, WritesUnderAHeldLockLandWhole) {
  RedisKeystore& store = Open(INDEX);
  auto shared = store.AcquireLock(1, LockMode::kShared, milliseconds(0));
  auto alone = store.AcquireLock(3, LockMode::kExclusive, milliseconds(0));
  std::vector<uint64_t> keys;
  std::vector<Bytes> values;
  for (uint64_t k = 0; k < 2500; ++k) {
    keys.push_back(k * 7919);
    values.push_back(Bytes(1 + k % 5, static_cast<uint8_t>(k)));
  }
  store.BatchPushVariable(keys, values);
  EXPECT_EQ(store.BatchGetVariable(keys), values);
  EXPECT_TRUE(store.PushMap(kMapKey, Bytes{1, 2}, 42, 0));
  EXPECT_EQ(store.GetMap(kMapKey, 42), std::make_pair(Bytes{1, 2}, uint64_t{1}));
  store.BatchDeleteItems(std::vector<uint64_t>(keys.begin(), keys.begin() + 2400));
  EXPECT_EQ(store.GetNumItems(), 100u);
  EXPECT_NO_THROW(shared->CheckHeld());
  EXPECT_NO_THROW(alone->CheckHeld());
  EXPECT_NO_THROW(store.CheckLocksHeld());
}

// A holder paused past its lease's lifetime while another holder takes the
// lock: once it runs again, its check and every write of its store fail with
// the lost-lock error and store nothing, until it lets the lost lock go.
TEST_F(RedisStoreTest, AHolderPausedPastItsLeaseWritesNothingAfterwards) {
  RedisKeystore::SetLeaseLifetimeForTesting(milliseconds(1000));
  struct Restore {
    ~Restore() { RedisKeystore::SetLeaseLifetimeForTesting(milliseconds(15000)); }
  } restore;
  auto open = [&] {
    return std::make_unique<RedisKeystore>(DBConfig(velquin::REDIS, table_, Connection()), "idx",
                                           index_id_, INDEX);
  };
  auto other = open();
  ASSERT_TRUE(other->PushMap(kMapKey, Bytes{1}, 42, 0));
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    std::string outcome;
    auto lost = [&](const std::function<void()>& call) {
      try {
        call();
        outcome += 'w';
      } catch (const velquin_encrypted_index::internal::backing_store::LockLostError& e) {
        outcome += std::string(e.what()).find("its lease lapsed") != std::string::npos ? 'L' : 'l';
      } catch (...) {
        outcome += 'e';
      }
    };
    try {
      auto store = open();
      auto lock = store->AcquireLock(1, LockMode::kShared, milliseconds(0));
      raise(SIGSTOP);
      lost([&] { store->BatchPushVariable({5}, {Bytes{9}}); });
      lost([&] { store->PushMap(kMapKey, Bytes{9}, 42, 1); });
      lost([&] { store->BatchDeleteItems({6}); });
      lost([&] { store->CheckLocksHeld(); });
      lost([&] { lock->CheckHeld(); });
      lock.reset();
      lost([&] { store->CheckLocksHeld(); });
      lost([&] { store->BatchPushVariable({7}, {Bytes{7}}); });
    } catch (...) {
      outcome += 'x';
    }
    [[maybe_unused]] ssize_t written = write(report[1], outcome.data(), outcome.size());
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  {
    // Granted once the paused holder's lease lapsed; it writes meanwhile.
    auto lock = other->AcquireLock(1, LockMode::kExclusive, milliseconds(5000));
    other->BatchPushVariable({5, 6}, {Bytes{1}, Bytes{2}});
    kill(child, SIGCONT);
    char buffer[16];
    std::string outcome;
    for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) outcome.append(buffer, n);
    close(report[0]);
    waitpid(child, &status, 0);
    EXPECT_EQ(outcome, "LLLLLww");
  }
  EXPECT_EQ(other->BatchGetVariable({5, 6, 7}), (std::vector<Bytes>{{1}, {2}, {7}}));
  EXPECT_EQ(other->GetMap(kMapKey, 42), std::make_pair(Bytes{1}, uint64_t{1}));
}

// ---------------------------------------------------------------------------
// A peer that stops answering, on loopback: no real server needed.

class FakeRedis {
 public:
  // Silent: accepts and never answers. Otherwise answers SELECT, PING and
  // HGET (with the field asked for), the first HGET only after first_delay.
  FakeRedis(bool silent, milliseconds first_delay) : silent_(silent), first_delay_(first_delay) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then tells which it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fake server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last: the thread uses the listener and the members, and a constructor that throws
    // earlier has no running thread to join.
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeRedis() {
    // The order matters. The acceptor sees stop_ within one 50 ms poll, and once it is joined
    // neither list changes, so both can be walked without the lock. Disconnect wakes handlers
    // blocked in recv; one still in its delay finishes that first. Descriptors are closed after
    // the joins, when no thread uses them.
    stop_ = true;
    acceptor_.join();
    Disconnect();
    for (auto& handler : handlers_) handler.join();
    for (int fd : connections_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts every connection accepted so far, since ended ones stay in the list.
    return static_cast<int>(connections_.size());
  }
  // Ends every connection: a client still waiting for an answer sees the end.
  void Disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    // shutdown rather than close: a handler blocked in recv wakes up, and the descriptor number
    // cannot be reused while that thread still holds it.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // Waits 50 ms at most, so that stop_ is looked at again even when nobody connects.
      if (poll(&ready, 1, 50) != 1) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
      // A silent server still accepts and records the connection but starts no handler, so
      // whatever the client sends stays unanswered.
      if (!silent_) handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Reads commands (arrays of bulk strings) and answers them in order.
  void Serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      // A command may arrive in pieces, or several at once, so bytes are collected here and Parse
      // takes off whole commands as long as there are any.
      buffer.append(chunk, n);
      std::vector<std::string> args;
      while (Parse(buffer, &args)) {
        std::string reply = "-ERR unknown command\r\n";
        if (args[0] == "SELECT") reply = "+OK\r\n";
        if (args[0] == "PING") reply = "+PONG\r\n";
        if (args[0] == "HGET" && args.size() == 3) {
          // The flag is shared by all connections, so one HGET in the server's life is delayed.
          // Only its own handler sleeps; a second connection is served meanwhile by its own
          // thread.
          if (!answered_first_.exchange(true)) std::this_thread::sleep_for(first_delay_);
          // Echoing the field makes each reply show which question it belongs to, so a reply read
          // for the wrong command can be recognised.
          reply = "$" + std::to_string(args[2].size()) + "\r\n" + args[2] + "\r\n";
        }
        // MSG_NOSIGNAL because the client may have given up and closed: the send then fails
        // instead of killing the test process with SIGPIPE.
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }
  // Takes one whole command off the front of buffer.
  static bool Parse(std::string& buffer, std::vector<std::string>* args) {
    args->clear();
    // Position of the next unread byte. With "*1\r\n$4\r\nPING\r\n" it goes to 4 after the count
    // and 8 after the size; 8 + 4 + 2 is 14, the whole buffer, so PING is taken and 14 bytes are
    // erased.
    size_t at = 0;
    auto line = [&](std::string* out) {
      const size_t end = buffer.find("\r\n", at);
      if (end == std::string::npos) return false;
      *out = buffer.substr(at, end - at);
      at = end + 2;
      return true;
    };
    std::string head;
    if (!line(&head) || head.empty() || head[0] != '*') return false;
    for (int i = 0, count = std::stoi(head.substr(1)); i < count; ++i) {
      std::string size;
      if (!line(&size)) return false;
      const size_t length = std::stoul(size.substr(1));
      // The 2 is the line end after the data. On an incomplete command the buffer is left
      // untouched, and the next call starts over from its beginning.
      if (buffer.size() < at + length + 2) return false;
      args->push_back(buffer.substr(at, length));
      at += length + 2;
    }
    buffer.erase(0, at);
    return true;
  }

  const bool silent_;
  const milliseconds first_delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_first_{false};
  // Guards connections_ and handlers_ while the acceptor may still add to them.
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// What fn throws, or "(hung)" when it has not returned within limit (the peer
// then hangs up, so the call ends and the test with it).
template <typename Fn>
std::string ErrorWithin(FakeRedis& peer, milliseconds limit, Fn&& fn) {
  // The call runs on a second thread so that this one can watch the clock. It refers to fn and
  // peer by reference, so it must have finished before this function returns, even on the hung
  // path.
  auto call = std::async(std::launch::async, [&] { return ErrorOf(fn); });
  if (call.wait_for(limit) == std::future_status::ready) return call.get();
  peer.Disconnect();
  call.wait();
  return "(hung)";
}

TEST(RedisTimeouts, APeerThatNeverAnswersFailsTheStoreInsteadOfHangingIt) {
  FakeRedis silent(true, milliseconds(0));
  // The default: 5 s, as for connecting.
  DBConfig config(velquin::REDIS, "t", "host:127.0.0.1,port:" + std::to_string(silent.port()) +
                                           ",db:0");
  const auto begin = std::chrono::steady_clock::now();
  // Connecting succeeds, because the peer does accept; the first thing to go unanswered is the
  // choice of database in the constructor.
  EXPECT_EQ(ErrorWithin(silent, milliseconds(10000),
                        [&] { RedisKeystore store(config, "i", 1, INDEX); }),
            "Failed to select Redis database (db=0): no reply within the timeout");
  const auto waited = std::chrono::steady_clock::now() - begin;
  // The bounds leave room around the 5 s default, and the upper one rules out two full waits in a
  // row, which would take 10 s.
  EXPECT_GE(waited, milliseconds(4500));
  EXPECT_LT(waited, milliseconds(9000));
}

TEST(RedisTimeouts, ALateReplyIsNeverReadAsTheAnswerToTheNextCommand) {
  // With a timeout of 1 s the client gives up at about 1 s, while the reply is sent at about 2.5
  // s.
  FakeRedis stalling(false, milliseconds(2500));
  DBConfig config(velquin::REDIS, "t", "host:127.0.0.1,port:" + std::to_string(stalling.port()) +
                                           ",db:0,timeout:1");
  RedisKeystore store(config, "i", 1, INDEX);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorWithin(stalling, milliseconds(10000), [&] { store.GetItem(0x0a0a); }),
            "HGET command failed: no reply within the timeout");
  // Below the 2.5 s delay, so the call ended by its own timeout and not because the reply came.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(2400));
  // By now the first connection holds the late reply; the store reads the next
  // answer from a new one.
  std::this_thread::sleep_until(begin + milliseconds(3000));
  // The field is the key in little-endian order, so the right echo starts with 0b 0b; the late
  // reply to the first command would start with 0a 0a.
  EXPECT_EQ(store.GetItem(0x0b0b), Bytes({0x0b, 0x0b, 0, 0, 0, 0, 0, 0}));
  // One from the constructor and one opened after the timeout.
  EXPECT_EQ(stalling.connections(), 2);
}

// ---------------------------------------------------------------------------
// A private server, so that its memory limit touches no other test.

int FreeLoopbackPort() {
  // Binds to port 0 so that the system picks a free port, reads its number back and closes the
  // socket, which lets the server started afterwards bind the same port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class PrivateRedis {
 public:
  PrivateRedis() : port_(FreeLoopbackPort()) {
    const std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      // The empty --save and "--appendonly no" switch persistence off, so the server keeps its
      // data in memory only.
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--logfile", "/dev/null", nullptr);
      // Reached only when redis-server could not be started. _exit ends the child at once, without
      // the exit handlers and buffered output it inherited from the test process.
      _exit(127);
    }
    // Up to 100 attempts with 50 ms between them, about 5 s. The server counts as up once it
    // accepts a connection.
    for (int i = 0; i < 100; ++i) {
      redisContext* c = redisConnect("127.0.0.1", port_);
      const bool up = c != nullptr && c->err == 0;
      if (c != nullptr) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Called by hand, because the destructor does not run for an object whose constructor throws.
    Stop();
    throw std::runtime_error("private redis-server did not start");
  }
  ~PrivateRedis() { Stop(); }
  int port() const { return port_; }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the server to be gone and reaps it; with pid_ back at -1 a second call does
      // nothing.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int port_;
  pid_t pid_ = -1;
};

TEST(RedisPipeline, ErrorReplyInTheMiddleThrowsAndTheConnectionStaysInStep) {
  VELQUIN_SERVER_ENV(host, "VELQUIN_REDIS_HOST");  // the servers' machine has redis-server
  PrivateRedis server;
  RawRedis raw("127.0.0.1", server.port());
  RawReply info = raw.Run({"MEMORY", "STATS"});
  ASSERT_EQ(info->type, REDIS_REPLY_ARRAY);
  long long used = 0;
  // The reply is a flat list of name, value, name, value, hence the step of 2 and the bound that
  // keeps i + 1 inside it.
  for (size_t i = 0; i + 1 < info->elements; i += 2) {
    if (std::string(info->element[i]->str) == "total.allocated") used = info->element[i + 1]->integer;
  }
  ASSERT_GT(used, 0);
  // Room for roughly a third of the batch: the server refuses the rest with OOM.
  raw.Run({"CONFIG", "SET", "maxmemory", std::to_string(used + 3 * 1024 * 1024)});

  DBConfig config(velquin::REDIS, "t", "host:127.0.0.1,port:" + std::to_string(server.port()) + ",db:0");
  RedisKeystore store(config, "idx", 64, DATA);
  std::vector<uint64_t> keys(1000);
  std::vector<Bytes> values(1000);
  // 1000 values of 10000 bytes make 10 million bytes; the 3 MiB of extra room holds at most 314 of
  // them.
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = i;
    values[i] = Bytes(10000, static_cast<uint8_t>(i));
  }
  EXPECT_THAT(ErrorOf([&] { store.BatchPushVariable(keys, values); }),
              StartsWith("HSET command failed in batch execution: OOM"));
  // Neither none nor all: the limit was hit part way through the pipeline. Key 0 went out first
  // and must be there, and reading it also shows that the replies after the error were consumed.
  const uint64_t stored = store.GetNumItems();
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, keys.size());
  EXPECT_EQ(store.GetItem(0), values[0]);

  // 0 means no limit. The same keys are pushed again, so those already stored are overwritten and
  // the count ends at exactly 1000.
  raw.Run({"CONFIG", "SET", "maxmemory", "0"});
  store.BatchPushVariable(keys, values);
  EXPECT_EQ(store.GetNumItems(), keys.size());
  EXPECT_EQ(store.GetItem(999), values[999]);
}

// ---------------------------------------------------------------------------
// TLS.

struct TlsCase {
  std::string what;
  bool wrong_name_port;
  std::string host;
  std::string extra;  // appended to the connection string
  std::string error;  // empty: accepted
};

class RedisTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    VELQUIN_SERVER_ENV(port, "VELQUIN_REDIS_TLS_PORT");
    VELQUIN_SERVER_ENV(wrong, "VELQUIN_REDIS_WRONGNAME_TLS_PORT");
    VELQUIN_SERVER_ENV(tls, "VELQUIN_TLS_DIR");
    port_ = port;
    wrong_port_ = wrong;
    tls_ = tls;
  }
  std::string port_, wrong_port_, tls_;
};

// A CA directory in the hashed layout OpenSSL looks up.
std::filesystem::path HashedCaDirectory(const std::string& ca_file) {
  std::FILE* file = std::fopen(ca_file.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot read " + ca_file);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  char name[32];
  // OpenSSL finds a CA in a directory by file name: the subject's hash as 8 hex digits, then a
  // number that tells equal hashes apart, 0 for the first.
  std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  auto dir = std::filesystem::temp_directory_path() / ("velquin-ca-" + UniqueSuffix());
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ca_file, dir / name);
  return dir;
}

TEST_F(RedisTlsTest, ChainAndHostNameAreVerified) {
  const std::string ca = tls_ + "/ca.crt";
  const std::string other = tls_ + "/other-ca.crt";
  const std::string refused = "SSL configuration failed: Failed to initiate SSL connection to Redis";
  const auto ca_dir = HashedCaDirectory(ca);
  // The first three cases must connect. The two with missing files or keys fail while the TLS
  // context is built, with a message of their own; the others fail in the handshake and share one
  // text.
  const std::vector<TlsCase> cases = {
      {"right CA, IP address", false, "127.0.0.1", ",ca_cert:" + ca, ""},
      {"right CA, DNS name", false, "localhost", ",ca_cert:" + ca, ""},
      {"right CA as a directory", false, "127.0.0.1", ",ca_path:" + ca_dir.string(), ""},
      {"another CA", false, "127.0.0.1", ",ca_cert:" + other, refused},
      {"system trust store only", false, "127.0.0.1", "", refused},
      {"certificate for another name, IP", true, "127.0.0.1", ",ca_cert:" + ca, refused},
      {"certificate for another name, DNS", true, "localhost", ",ca_cert:" + ca, refused},
      {"unreadable CA file", false, "127.0.0.1", ",ca_cert:" + tls_ + "/missing.crt",
       "SSL configuration failed: Failed to create Redis SSL context: "},
      {"client certificate without key", false, "127.0.0.1",
       ",ca_cert:" + ca + ",cert:" + tls_ + "/server.crt",
       "SSL configuration failed: Failed to create Redis SSL context: "},
  };
  for (const auto& c : cases) {
    const std::string connection = "host:" + c.host + ",port:" +
                                   (c.wrong_name_port ? wrong_port_ : port_) + ",db:0,ssl:true" +
                                   c.extra;
    DBConfig config(velquin::REDIS, "velquin_tls_" + UniqueSuffix(), connection);
    if (c.error.empty()) {
      // Accepted cases write and read a value, so the encrypted connection is shown to carry
      // commands and not merely to open.
      RedisKeystore store(config, "idx", std::stoull(UniqueSuffix()) << 8, DATA);
      store.PushItem(1, Bytes{0, 1});
      EXPECT_EQ(store.GetItem(1), (Bytes{0, 1})) << c.what;
      store.DeleteIndex();
    } else {
      // A fixed index number will do here, since the constructor is expected to throw before
      // anything is stored.
      EXPECT_THAT(ErrorOf([&] { RedisKeystore store(config, "idx", 96, DATA); }),
                  StartsWith(c.error))
          << c.what;
    }
  }
  std::filesystem::remove_all(ca_dir);
}

}  // namespace
}  // namespace velquin_test
