// Two processes (the index_peer helper, started twice) on one stored index:
// concurrent writes lose nothing, each picks up the other's training, and
// deletes are seen by both.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "index/encrypted_index.h"
#include "index/index_test_support.h"

extern char** environ;

namespace velquin_index_test {
namespace {

constexpr const char* kTable = "velquin_index_tests";
constexpr uint64_t kItems = 12000, kDimension = 8, kClusters = 16, kDataSeed = 5;
constexpr int kKeySeed = 9;

// One index_peer process, spoken to over its stdin and stdout.
class PeerProcess {
 public:
  PeerProcess() {
    signal(SIGPIPE, SIG_IGN);  // a peer that died shows as a failed answer, not a dead test
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char* argv[] = {const_cast<char*>(VELQUIN_INDEX_PEER_PATH), nullptr};
    const int rc = posix_spawn(&pid_, VELQUIN_INDEX_PEER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) throw std::runtime_error("could not start " + std::string(VELQUIN_INDEX_PEER_PATH));
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~PeerProcess() {
    if (in_) {
      std::fputs("quit\n", in_);
      std::fclose(in_);
    }
    if (out_) std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void Send(const std::string& command) {
    std::fputs((command + "\n").c_str(), in_);
    std::fflush(in_);
  }
  std::string Receive() {
    std::string line;
    for (int c = std::fgetc(out_); c != EOF && c != '\n'; c = std::fgetc(out_)) line += char(c);
    return line;
  }
  std::string Ask(const std::string& command) {
    Send(command);
    return Receive();
  }

 private:
  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class TwoProcessTest : public ::testing::TestWithParam<Store> {};

TEST_P(TwoProcessTest, WritesTrainingAndDeletesCrossProcesses) {
  VELQUIN_REQUIRE_STORE(GetParam());
  const DBConfig location = *LocationOf(GetParam(), kTable);
  const std::string name = UniqueName("procs");
  const TestKey key(kKeySeed);
  velquin::Logger logger;
  logger.configure("error", false);
  {
    EncryptedIndex creator(name, key.bytes, velquin::IndexIVFFlat(kDimension),
                           ParamsFor(name, key.bytes, location, kDimension), &logger, nullptr);
  }

  const std::string open = std::string("open ") +
                           (GetParam() == Store::kPostgres ? "postgres" : "redis") + " " + kTable +
                           " " + name + " " + std::to_string(kKeySeed) + " " +
                           std::to_string(kItems) + " " + std::to_string(kDimension) + " " +
                           std::to_string(kClusters) + " " + std::to_string(kDataSeed);
  {
    PeerProcess a, b;
    ASSERT_EQ(a.Ask(open), "ok");
    ASSERT_EQ(b.Ask(open), "ok");

    // Concurrent writes into the untrained index.
    a.Send("upsert 0 5000 500");
    b.Send("upsert 5000 5000 500");
    ASSERT_EQ(a.Receive(), "ok");
    ASSERT_EQ(b.Receive(), "ok");
    EXPECT_EQ(a.Ask("check 0 10000 1"), "ok found=10000");
    EXPECT_EQ(b.Ask("status"), "ok trained=0 n_lists=1 vectors=10000 ids=10000");

    // a trains; b follows at its next query.
    ASSERT_EQ(a.Ask("train 8"), "ok");
    EXPECT_EQ(b.Ask("check 0 10000 8"), "ok found=10000");
    EXPECT_EQ(b.Ask("status"), "ok trained=1 n_lists=8 vectors=10000 ids=10000");

    // Concurrent writes into the trained index.
    a.Send("upsert 10000 1000 250");
    b.Send("upsert 11000 1000 250");
    ASSERT_EQ(a.Receive(), "ok");
    ASSERT_EQ(b.Receive(), "ok");
    EXPECT_EQ(a.Ask("check 0 12000 1"), "ok found=12000");

    // b retrains; a reloads.
    ASSERT_EQ(b.Ask("train 16"), "ok");
    EXPECT_EQ(a.Ask("check 0 12000 16"), "ok found=12000");
    EXPECT_EQ(a.Ask("status"), "ok trained=1 n_lists=16 vectors=12000 ids=12000");

    // Deletes are seen by the other process.
    ASSERT_EQ(a.Ask("delete 0 100"), "ok");
    EXPECT_EQ(b.Ask("get 0 200"), "ok found=100");
    EXPECT_EQ(b.Ask("check 0 100 16"), "ok found=0");
    EXPECT_EQ(b.Ask("check 100 11900 16"), "ok found=11900");
    EXPECT_EQ(b.Ask("status"), "ok trained=1 n_lists=16 vectors=12000 ids=11900");
  }
  EncryptedIndex remover(name, key.bytes, ParamsFor(name, key.bytes, location), &logger, nullptr);
  remover.DeleteIndex();
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoProcessTest, ::testing::Values(Store::kPostgres, Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });

}  // namespace
}  // namespace velquin_index_test
