#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "index/encrypted_index.h"
#include "telemetry/loopback_receiver.h"
#include "test_servers.h"

namespace {

using velquin::Client;
using velquin::DBConfig;

// Every client flushes to the build's loopback endpoint when it goes away;
// answer it so no test waits for the retries.
class ClientTest : public testing::Test {
 protected:
  // The suite owns the receiver through the raw pointer: release() gives it up here and
  // TearDownTestSuite deletes it. ClientStoreTest inherits both functions, so they run again for
  // that suite with a receiver of its own.
  static void SetUpTestSuite() { receiver_ = velquin::testing::LoopbackReceiver::ForBuildEndpoint().release(); }
  static void TearDownTestSuite() {
    delete receiver_;
    receiver_ = nullptr;
  }

  static Client MemoryClient(int32_t threads = 0, bool gpu = false) {
    DBConfig memory(velquin::MEMORY);
    return Client("key", memory, memory, memory, threads, gpu);
  }

  // The key is taken as a reference to an array, so sizeof(key) is 32; a pointer parameter would
  // give the pointer's size and leave part of the key unset.
  static void Key(uint8_t (&key)[32], uint8_t fill) { std::memset(key, fill, sizeof(key)); }

  static velquin::testing::LoopbackReceiver* receiver_;
};

velquin::testing::LoopbackReceiver* ClientTest::receiver_ = nullptr;

// Uniform random vectors, fixed seed.
struct DenseMatrixOfRandom {
  velquin_encrypted_index::DenseMatrix<float> matrix;
  DenseMatrixOfRandom(uint64_t rows, uint64_t cols) : matrix(rows, cols) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (float& x : matrix.data) x = value(rng);
  }
};

// One comparison of the result checks both type and message: E or a class derived from it gives
// its bare text, another standard exception gets the "wrong type: " prefix, and a normal return
// gives "no exception". The handler for E has to come first, since the std::exception one would
// catch it too.
template <typename E, typename Fn>
std::string ThrownText(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong type: ") + e.what();
  }
  return "no exception";
}

TEST_F(ClientTest, CreateIndexChecksArgumentsInOrder) {
  Client client = MemoryClient();
  uint8_t good[32], zero[32], one_byte[32];
  Key(good, 7);
  Key(zero, 0);
  Key(one_byte, 0);
  one_byte[31] = 1;

  struct Case {
    std::string name;
    const uint8_t (*key)[32];
    uint64_t n_lists;
    int32_t config_metric;
    std::optional<velquin::DistanceMetric> override_metric;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(256, 'a'), &good, 1, velquin::Euclidean, std::nullopt,
       "Index name cannot be longer than 255 characters."},
      {std::string(255, 'a'), &good, 1, velquin::Euclidean, std::nullopt, ""},
      {"", &zero, 1, velquin::Euclidean, std::nullopt, "Index name cannot be an empty string."},
      {"\xff\xfe", &zero, 1, velquin::Euclidean, std::nullopt, "Index name must be valid UTF-8 text."},
      {"caf\xc3\xa9", &good, 1, velquin::Euclidean, std::nullopt, ""},
      {std::string("a\0b", 3), &zero, 1, velquin::Euclidean, std::nullopt,
       "Index name cannot contain a NUL byte."},
      {"idx", &zero, 1, velquin::Euclidean, std::nullopt, "Index key cannot be an empty array."},
      {"idx", &one_byte, 1, velquin::Euclidean, std::nullopt, ""},
      {"idx", &good, 0, velquin::Euclidean, std::nullopt, "n_lists cannot be 0."},
      {"idx", &good, 1, 3, std::nullopt, "Metric must be Cosine, Euclidean or SquaredEuclidean."},
      {"idx", &good, 1, 3, velquin::Cosine, ""},
      {"idx", &good, 1, velquin::Cosine, static_cast<velquin::DistanceMetric>(7),
       "Metric must be Cosine, Euclidean or SquaredEuclidean."},
      {"wide", &good, 1, velquin::Cosine, std::nullopt,
       "Index dimension must be below 2^32, got 4294967296."},
  };
  for (const auto& c : cases) {
    velquin::IndexIVFFlat config(c.name == "wide" ? uint64_t{1} << 32 : 4);
    config.set_n_lists(c.n_lists);
    config.metric_ = c.config_metric;
    testing::internal::CaptureStderr();
    std::string got;
    std::unique_ptr<velquin::EncryptedIndex> index;
    try {
      index = client.CreateIndex(c.name, *c.key, config, std::nullopt, c.override_metric, nullptr);
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.error) << "name of " << c.name.size() << " bytes";
    if (!c.error.empty()) {
      EXPECT_NE(err.find("[ERROR] Exception in CreateIndex: " + c.error), std::string::npos) << err;
    } else {
      ASSERT_NE(index, nullptr);
    }
  }
}

TEST_F(ClientTest, MetricOverrideGivesAFreshConfiguration) {
  Client client = MemoryClient();
  uint8_t key[32];
  Key(key, 3);
  velquin::IndexIVFFlat config(16);
  // 64 is a value the stored configuration must not keep: with an override n_lists comes back as
  // 1, while the dimension and the model name are carried over.
  config.set_n_lists(64);
  config.embedding_model_ = "model-x";
  auto index = client.CreateIndex("override", key, config, 5, velquin::SquaredEuclidean, nullptr);
  auto stored = index->index_config();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->metric_, velquin::SquaredEuclidean);
  EXPECT_EQ(stored->n_lists(), 1u);
  EXPECT_EQ(stored->dimension(), 16u);
  EXPECT_EQ(stored->embedding_model_, "model-x");
}

TEST_F(ClientTest, CreatingLoggerBecomesTheCurrentLoggerEvenOnFailure) {
  Client client = MemoryClient();
  uint8_t zero[32];
  Key(zero, 0);
  velquin::Logger mine;
  testing::internal::CaptureStderr();
  // The zero key makes the call throw, yet the logger passed in is current afterwards, so it is
  // installed before the key is checked.
  EXPECT_THROW(client.CreateIndex("x", zero, std::nullopt, std::nullopt, &mine), std::invalid_argument);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(velquin::CurrentLogger(), &mine);

  // Level info is set first so that the ERROR level read below can only come from the call, which
  // falls back to the default logger on a null argument.
  velquin::DefaultLogger().configure("info", false);
  testing::internal::CaptureStderr();
  EXPECT_THROW(client.CreateIndex("x", zero, std::nullopt, std::nullopt, nullptr), std::invalid_argument);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(velquin::CurrentLogger(), &velquin::DefaultLogger());
  EXPECT_EQ(velquin::DefaultLogger().level(), velquin::ERROR);  // reset by the call
  velquin::current_logger = nullptr;
}

TEST_F(ClientTest, LoadIndexRefusesMemoryBeforeTheName) {
  uint8_t key[32];
  Key(key, 1);
  const DBConfig memory(velquin::MEMORY);
  const DBConfig pg(velquin::POSTGRES, "t", "host=127.0.0.1");
  struct Case {
    DBConfig index, config, items;
  };
  // The data location copies the index location, so memory anywhere refuses.
  const Case cases[] = {{memory, pg, pg}, {pg, memory, pg}, {pg, pg, memory}};
  // Each case has memory in one position and PostgreSQL in the other two. The name passed is
  // empty, so getting the location message shows that the location is checked ahead of the name.
  for (const auto& c : cases) {
    Client client("key", c.index, c.config, c.items, 0, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { client.LoadIndex("", key, std::nullopt, nullptr); }),
              "Memory location is not supported for loading an existing index.");
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(ClientTest, ListIndexesOnlyOnPostgres) {
  const DBConfig redis(velquin::REDIS, "h", "host:127.0.0.1,port:1");
  for (const DBConfig& location : {DBConfig(velquin::MEMORY), redis}) {
    Client client("key", location, location, location, 0, false);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { client.ListIndexes(); }),
              "ListIndexes is only supported for Postgres location in Tolvet mode.");
  }
  // An unreachable PostgreSQL prints its own failure and ends in the same refusal.
  const DBConfig pg(velquin::POSTGRES, "cfg", "host=127.0.0.1 port=1 connect_timeout=2");
  Client client("key", pg, pg, pg, 0, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { client.ListIndexes(); }),
            "ListIndexes is only supported for Postgres location in Tolvet mode.");
  // The thrown text is the same as for a wrong location, so the line on stderr is what shows that
  // the PostgreSQL path was taken and failed.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error in ListIndexes for Postgres: "),
            std::string::npos);
}

TEST_F(ClientTest, ThreadsGpuAndWorkingDirectory) {
  EXPECT_EQ(MemoryClient(8).GetCpuThreads(), 8);
  EXPECT_EQ(MemoryClient(0).GetCpuThreads(), 0);
  EXPECT_EQ(MemoryClient(-3).GetCpuThreads(), -3);
  EXPECT_FALSE(MemoryClient(0, true).IsGpuEnabled());
  DBConfig memory(velquin::MEMORY);
  EXPECT_FALSE(MemoryClient().working_dir().has_value());
  Client with_dir("key", memory, memory, memory, 0, false, "/tmp/somewhere");
  EXPECT_EQ(with_dir.working_dir(), "/tmp/somewhere");
}

TEST_F(ClientTest, NameLengthIsBoundedByTheConfigLocation) {
  // Nothing listens on these ports: a name the check lets through fails later,
  // wrapped, when the index tries to reach its stores.
  const DBConfig postgres(velquin::POSTGRES, "client_items",
                          "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2");
  const DBConfig redis(velquin::REDIS, "client_config", "host:127.0.0.1,port:1");
  const DBConfig memory(velquin::MEMORY);
  const std::string postgres_limit =
      "Index name cannot be longer than 251 bytes on a PostgreSQL config location (its "
      "records add \".vei\" and \".vvs\" to the name).";
  struct Case {
    const DBConfig* config_location;
    size_t length;
    std::string refusal;  // empty: the name check passes
  };
  // Each suffix takes four bytes, so on PostgreSQL 251 + 4 = 255 still fits and 252 is refused;
  // Redis and memory keep the general limit of 255.
  const Case cases[] = {
      {&postgres, 252, postgres_limit}, {&postgres, 255, postgres_limit},
      {&postgres, 251, ""},             {&redis, 255, ""},
      {&memory, 255, ""},
  };
  uint8_t key[32];
  Key(key, 5);
  for (const Case& c : cases) {
    // The config location alone decides; the others are memory.
    Client client("key", memory, *c.config_location, memory, 0, false);
    testing::internal::CaptureStderr();
    const std::string invalid = ThrownText<std::invalid_argument>([&] {
      client.CreateIndex(std::string(c.length, 'n'), key, std::nullopt, std::nullopt, nullptr);
    });
    testing::internal::GetCapturedStderr();
    if (!c.refusal.empty()) {
      EXPECT_EQ(invalid, c.refusal) << c.length;
    } else {
      // An accepted name may still end in a wrapped connection failure, or in "no exception", so
      // only the absence of a name refusal is asserted.
      EXPECT_EQ(invalid.find("Index name"), std::string::npos) << c.length << ": " << invalid;
    }
  }
}

TEST_F(ClientTest, AForkedChildDropsInheritedObjectsAndRunsItsOwn) {
  // The parent has worked in parallel (so it holds an OpenMP pool) and its
  // client's telemetry worker runs: neither exists in the child.
  const uint64_t n = 3000, d = 8;
  DenseMatrixOfRandom data(n, d);
  // Inserts all 3000 vectors and asks for the nearest neighbour of rows 7 and 8; a stored vector
  // should find itself, so the answers must be p7 and p8. The outcome is returned as a bool
  // because the child runs this too and cannot use test macros.
  auto work = [&](Client& client) {
    uint8_t key[32];
    Key(key, 3);
    velquin::IndexIVFFlat config(d);
    auto index = client.CreateIndex("fork_" + std::to_string(::getpid()), key, config,
                                    std::nullopt, std::nullopt, nullptr);
    // Upsert gets a copy, so data.matrix stays as it was filled for the queries and for the next
    // call of work.
    velquin_encrypted_index::DenseMatrix<float> vectors = data.matrix;
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < n; ++i) ids.push_back("p" + std::to_string(i));
    index->Upsert(ids, vectors, {}, {});
    velquin::QueryParams params;
    params.top_k = 1;
    const velquin_encrypted_index::DenseMatrix<float> queries(
        std::vector<float>(data.matrix.row(7), data.matrix.row(7) + 2 * d), d);
    const auto results = index->Query(queries, params);
    return results.counts[0] == 1 && *results.ids.row(0) == "p7" && *results.ids.row(1) == "p8";
  };
  DBConfig memory(velquin::MEMORY);
  auto parent_client = std::make_unique<Client>("key", memory, memory, memory, 4, false);
  ASSERT_TRUE(work(*parent_client));

  const pid_t child = ::fork();
  if (child == 0) {
    // No test macros here: the child reports through its exit status only.
    parent_client.reset();  // joins no worker, flushes nothing
    Client own("key", memory, memory, memory, 4, false);
    // _exit ends the child without running exit handlers, static destructors or the destructor of
    // own, so the test framework state copied from the parent is not torn down there.
    const bool ok = work(own);
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG returns 0 while the child runs, so the loop can poll every 20 ms and give up after 60
  // seconds; a blocking wait would hang along with the child. After the kill, a blocking wait
  // reaps it.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the forked child hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(work(*parent_client)) << "the parent after the fork";
}

class ClientStoreTest : public ClientTest {
 protected:
  // In SetUp, so that a skip or failure keeps the body from running.
  void SetUp() override {
    if (!velquin_test::ServerEnv("VELQUIN_PG_CONN") || !velquin_test::RedisConnectionString()) {
      VELQUIN_FAIL_IN_CI_ELSE_SKIP("test servers missing (run scripts/services.sh start)",
                                   "test servers missing");
    }
  }
  static std::string UniqueName(const std::string& prefix) {
    std::random_device rd;
    return prefix + "_" + std::to_string(rd()) + std::to_string(rd());
  }
};

TEST_F(ClientStoreTest, CreatingAnExistingNameFailsWrappedAndListingFindsIt) {
  // Item rows and configuration records live in tables of different layouts.
  const DBConfig pg_items = *velquin_test::PostgresLocation("velquin_client_items");
  const DBConfig pg_config = *velquin_test::PostgresLocation("velquin_client_config");
  const DBConfig redis = *velquin_test::RedisLocation("velquin_client_config");
  uint8_t key[32];
  Key(key, 9);
  for (const auto& [location, config] : {std::pair{pg_items, pg_config}, std::pair{redis, redis}}) {
    Client client("key", location, config, location, 0, false);
    const std::string name = UniqueName("client");
    auto first = client.CreateIndex(name, key, std::nullopt, std::nullopt, nullptr);
    testing::internal::CaptureStderr();
    // The name is used again while the first index exists. rfind with start 0 matches only at the
    // front, so the text must begin with the wrapping prefix; another exception type would put
    // "wrong type: " there.
    const std::string text = ThrownText<std::runtime_error>(
        [&] { client.CreateIndex(name, key, std::nullopt, std::nullopt, nullptr); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Failed to create index: ", 0), 0u) << text;

    if (location.location_ == velquin::POSTGRES) {
      const auto names = client.ListIndexes();
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    }
    auto loaded = client.LoadIndex(name, key, std::nullopt, nullptr);
    EXPECT_EQ(loaded->index_name(), name);
    // The EXPECT checks above do not return on a mismatch, so the index is still removed from the
    // server.
    first->DeleteIndex();
  }
}

}  // namespace
