// Two processes (the index_peer helper, started twice) on one stored index:
// concurrent writes lose nothing, each picks up the other's training, and
// deletes are seen by both.
#include <gmock/gmock.h>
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
    if (pid_ == 0) return;
    kill(pid_, SIGCONT);  // a peer a failed test left stopped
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
  // Lets a peer that stopped itself run on.
  void Continue() { kill(pid_, SIGCONT); }
  // Ends the process as a crash would: no destructor, no release of anything.
  void Kill() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(in_);
    std::fclose(out_);
    in_ = out_ = nullptr;
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class TwoProcessTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    VELQUIN_REQUIRE_STORE(GetParam());
    location_ = *LocationOf(GetParam(), kTable);
    logger_.configure("error", false);
    EncryptedIndex creator(name_, key_.bytes, velquin::IndexIVFFlat(kDimension),
                           ParamsFor(name_, key_.bytes, location_, kDimension), &logger_, nullptr);
  }
  void TearDown() override {
    if (location_.location_ == velquin::MEMORY) return;  // skipped
    EncryptedIndex remover(name_, key_.bytes, ParamsFor(name_, key_.bytes, location_), &logger_,
                           nullptr);
    remover.DeleteIndex();
  }

  // The peer command that opens the test's index.
  std::string Open() const {
    return std::string("open ") + (GetParam() == Store::kPostgres ? "postgres" : "redis") + " " +
           kTable + " " + name_ + " " + std::to_string(kKeySeed) + " " + std::to_string(kItems) +
           " " + std::to_string(kDimension) + " " + std::to_string(kClusters) + " " +
           std::to_string(kDataSeed);
  }

  const std::string name_ = UniqueName("procs");
  const TestKey key_{kKeySeed};
  DBConfig location_{velquin::MEMORY};
  velquin::Logger logger_;
};

const std::string kRebuildingAnswer = std::string("error ") + velquin::kIndexRebuildingMessage;

TEST_P(TwoProcessTest, WritesTrainingAndDeletesCrossProcesses) {
  const std::string open = Open();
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
}

TEST_P(TwoProcessTest, ATrainingKilledInItsRebuildIsRefusedUntilATrainingRepairsIt) {
  PeerProcess a, b;
  ASSERT_EQ(a.Ask(Open()), "ok");
  ASSERT_EQ(b.Ask(Open()), "ok");
  ASSERT_EQ(a.Ask("upsert 0 12000 4000"), "ok");
  ASSERT_EQ(a.Ask("train 8"), "ok");
  ASSERT_EQ(a.Ask("pause-rebuild"), "ok");
  ASSERT_EQ(a.Ask("train 16"), "ok paused");
  a.Kill();

  // Every holder is told, old and new; the items themselves are all there.
  PeerProcess c;
  ASSERT_EQ(c.Ask(Open()), "ok");
  EXPECT_EQ(b.Ask("check 0 12000 16"), kRebuildingAnswer);
  EXPECT_EQ(c.Ask("check 0 12000 16"), kRebuildingAnswer);
  EXPECT_EQ(b.Ask("get 0 12000"), "ok found=12000");

  // The lock of the killed trainer lapses; a training repairs the index.
  ASSERT_EQ(b.Ask("train 16"), "ok");
  EXPECT_EQ(c.Ask("check 0 12000 1"), "ok found=12000");
  EXPECT_EQ(b.Ask("check 0 12000 1"), "ok found=12000");
  EXPECT_EQ(c.Ask("status"), "ok trained=1 n_lists=16 vectors=12000 ids=12000");
}

TEST_P(TwoProcessTest, UpsertsBesideATrainingAreAllFoundOnceItEnds) {
  PeerProcess writer, trainer;
  ASSERT_EQ(writer.Ask(Open()), "ok");
  ASSERT_EQ(trainer.Ask(Open()), "ok");
  ASSERT_EQ(writer.Ask("upsert 0 10000 5000"), "ok");

  // Small batches, so that many of them meet the training.
  writer.Send("upsert 10000 2000 50");
  trainer.Send("train 8");
  EXPECT_EQ(writer.Receive(), "ok");
  EXPECT_EQ(trainer.Receive(), "ok");
  EXPECT_EQ(writer.Ask("check 0 12000 1"), "ok found=12000");
  EXPECT_EQ(trainer.Ask("check 0 12000 1"), "ok found=12000");
  EXPECT_EQ(trainer.Ask("status"), "ok trained=1 n_lists=8 vectors=12000 ids=12000");
}

// A holder paused past its Redis lease (a stopped container, a long GC pause)
// while another holder takes the lock alone: once it runs again, the call it
// was in fails with the lost-lock error instead of acknowledging, in either
// direction, and a retry stores everything findable. Leases of 3 s instead
// of 15, in every peer. On PostgreSQL a lock is lost only with its session.
class PausedHolderTest : public TwoProcessTest {};

TEST_P(PausedHolderTest, AHolderPausedPastItsLeaseAcknowledgesNothing) {
  const std::string lost = "error Error ingesting: Lost the lock of the index (lock ";
  PeerProcess writer, trainer;
  for (PeerProcess* peer : {&writer, &trainer}) {
    ASSERT_EQ(peer->Ask("lease-ttl 3000"), "ok");
    ASSERT_EQ(peer->Ask(Open()), "ok");
  }
  ASSERT_EQ(writer.Ask("upsert 0 10000 5000"), "ok");

  // The writer stops before its first index entries; the trainer trains.
  ASSERT_EQ(writer.Ask("stop-at index push"), "ok");
  writer.Send("upsert 10000 1000 1000");
  ASSERT_EQ(writer.Receive(), "stopped");
  ASSERT_EQ(trainer.Ask("train 8"), "ok");
  writer.Continue();
  EXPECT_THAT(writer.Receive(), testing::StartsWith(lost));
  ASSERT_EQ(writer.Ask("upsert 10000 1000 1000"), "ok");
  EXPECT_EQ(trainer.Ask("check 0 11000 8"), "ok found=11000");
  EXPECT_EQ(trainer.Ask("status"), "ok trained=1 n_lists=8 vectors=11000 ids=11000");

  // The trainer stops after its first read of the rows; the writer writes.
  ASSERT_EQ(trainer.Ask("stop-at data read"), "ok");
  trainer.Send("train 8");
  ASSERT_EQ(trainer.Receive(), "stopped");
  ASSERT_EQ(writer.Ask("upsert 11000 1000 500"), "ok");
  trainer.Continue();
  EXPECT_THAT(trainer.Receive(), testing::StartsWith("error Lost the lock of the index (lock 1, exclusive"));
  EXPECT_EQ(writer.Ask("check 0 12000 8"), "ok found=12000");
  ASSERT_EQ(trainer.Ask("train 8"), "ok");
  EXPECT_EQ(writer.Ask("check 0 12000 8"), "ok found=12000");
  EXPECT_EQ(writer.Ask("status"), "ok trained=1 n_lists=8 vectors=12000 ids=12000");
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoProcessTest, ::testing::Values(Store::kPostgres, Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Redis, PausedHolderTest, ::testing::Values(Store::kRedis),
                         [](const auto& info) { return std::string(StoreName(info.param)); });

}  // namespace
}  // namespace velquin_index_test
