// Digests, sealing and the read side of the key tree. run_crypto_bench.sh runs
// this beside `openssl speed` on the same machine; the plain Keccak loop here is
// the limit the key-tree walk is measured against.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/key_tree.h"
#include "crypto/digest.h"
#include "crypto/sealing.h"

namespace vei = velquin_encrypted_index;

namespace {

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The limit: Keccak-f[1600] permutations back to back, nothing else.
void BM_KeccakPermute(benchmark::State& state) {
  uint64_t lanes[25] = {1};
  for (auto _ : state) {
    vei::KeccakPermute(lanes);
    benchmark::DoNotOptimize(lanes);
  }
  state.counters["perm/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeccakPermute);

void BM_Sha3_256Block32(benchmark::State& state) {
  uint8_t block[32] = {7};
  for (auto _ : state) {
    vei::Sha3_256Block32(block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(state.iterations() * 32);
  state.counters["hash/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha3_256Block32);

// OpenSSL's EVP SHA3-256 on 32-byte inputs with a reused context, its best case.
void BM_OpenSslSha3_256_32(benchmark::State& state) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  uint8_t block[32] = {7};
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, block, 32);
    EVP_DigestFinal_ex(ctx, block, &length);
    benchmark::DoNotOptimize(block);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * 32);
  state.counters["hash/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslSha3_256_32);

void BM_HmacSha3_256(benchmark::State& state) {
  const std::vector<uint8_t> message(state.range(0), 0x5a);
  uint8_t tag[32];
  for (auto _ : state) {
    vei::HmacSha3_256(kKey, message, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["mac/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HmacSha3_256)->Arg(4)->Arg(1024);

// Sealing of rows of range(0) bytes, 4 MB per call, on range(1) threads.
vei::DenseMatrix<uint8_t> Rows(uint64_t width) {
  const uint64_t rows = (4u << 20) / width;
  return vei::DenseMatrix<uint8_t>(std::vector<uint8_t>(rows * width, 0x3c), width);
}

void BM_BatchEncryptMatrix(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const vei::DenseMatrix<uint8_t> plain = Rows(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vei::BatchEncryptMatrix(plain, kKey));
  state.SetBytesProcessed(state.iterations() * plain.data.size());
  state.counters["rows/s"] =
      benchmark::Counter(state.iterations() * plain.rows, benchmark::Counter::kIsRate);
}

void BM_BatchDecryptMatrix(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const vei::DenseMatrix<uint8_t> sealed = vei::BatchEncryptMatrix(Rows(state.range(0)), kKey);
  for (auto _ : state) benchmark::DoNotOptimize(vei::BatchDecryptMatrix(sealed, kKey));
  state.SetBytesProcessed(state.iterations() * sealed.rows * (sealed.cols - vei::kSealOverhead));
  state.counters["rows/s"] =
      benchmark::Counter(state.iterations() * sealed.rows, benchmark::Counter::kIsRate);
}

void BM_BatchEncryptVariable(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const vei::DenseMatrix<uint8_t> rows = Rows(state.range(0));
  std::vector<std::vector<uint8_t>> plain(rows.rows, std::vector<uint8_t>(rows.cols, 0x3c));
  for (auto _ : state) benchmark::DoNotOptimize(vei::BatchEncryptVariable(plain, kKey));
  state.SetBytesProcessed(state.iterations() * rows.data.size());
  state.counters["rows/s"] =
      benchmark::Counter(state.iterations() * rows.rows, benchmark::Counter::kIsRate);
}

void BM_BatchDecryptVariable(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const vei::DenseMatrix<uint8_t> rows = Rows(state.range(0));
  std::vector<std::vector<uint8_t>> plain(rows.rows, std::vector<uint8_t>(rows.cols, 0x3c));
  const auto sealed = vei::BatchEncryptVariable(plain, kKey);
  for (auto _ : state) benchmark::DoNotOptimize(vei::BatchDecryptVariable(sealed, kKey));
  state.SetBytesProcessed(state.iterations() * rows.data.size());
  state.counters["rows/s"] =
      benchmark::Counter(state.iterations() * rows.rows, benchmark::Counter::kIsRate);
}

void SealingArgs(benchmark::internal::Benchmark* b) {
  const int all = omp_get_max_threads();
  for (int width : {64, 3072}) {
    b->Args({width, 1});
    if (all > 1) b->Args({width, all});
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BatchEncryptMatrix)->Apply(SealingArgs);
BENCHMARK(BM_BatchDecryptMatrix)->Apply(SealingArgs);
BENCHMARK(BM_BatchEncryptVariable)->Apply(SealingArgs);
BENCHMARK(BM_BatchDecryptVariable)->Apply(SealingArgs);

// One value opened with its own context, as token retrieval opens each row.
void BM_Decrypt(benchmark::State& state) {
  vei::CipherContextPtr ctx = vei::NewCipherContext();
  std::string error;
  const std::vector<uint8_t> sealed =
      vei::Encrypt(std::vector<uint8_t>(state.range(0), 0x3c), kKey, ctx.get(), error);
  for (auto _ : state) benchmark::DoNotOptimize(vei::Decrypt(sealed, kKey, error));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(64)->Arg(3072);

vei::SaltAndSeed TestSaltAndSeed() {
  vei::SaltAndSeed s;
  for (int i = 0; i < 32; ++i) {
    s.salt[i] = static_cast<uint8_t>(i);
    s.seed[i] = static_cast<uint8_t>(255 - i);
  }
  return s;
}

// Permutations the shared-prefix walk spends on counters [0, n) in one run:
// the first full walk, then per step the levels below the highest changed bit,
// and two for key and pad per entry.
double PermutationsPerEntry(uint64_t n) {
  uint64_t total = 32 + 2 * n;
  for (uint64_t c = 1; c < n; ++c) total += std::bit_width(static_cast<uint32_t>(c ^ (c - 1)));
  return static_cast<double>(total) / static_cast<double>(n);
}

// The read side of an untrained index: one list of range(0) entries, all
// derived by GenerateQueryTokens on range(1) threads.
void BM_GenerateQueryTokens(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<vei::SaltAndSeed> salts = {TestSaltAndSeed()};
  const std::vector<uint32_t> counter_map = {n};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vei::GenerateQueryTokens({0}, salts, counter_map, 32));
  }
  const double per_entry = PermutationsPerEntry(n);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
  state.counters["perm/entry"] = per_entry;
  state.counters["perm/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * n * per_entry,
                                                benchmark::Counter::kIsRate);
}
void QueryTokenArgs(benchmark::internal::Benchmark* b) {
  const int all = omp_get_max_threads();
  for (int threads = 1; threads <= all; threads *= 2) b->Args({1000000, threads});
  if ((all & (all - 1)) != 0) b->Args({1000000, all});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_GenerateQueryTokens)->Apply(QueryTokenArgs);

// The same list walked entry by entry from the seed (the write side's walk):
// 34 permutations per entry.
void BM_PlainWalkPerEntry(benchmark::State& state) {
  const vei::SaltAndSeed s = TestSaltAndSeed();
  uint32_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vei::DeriveEntry(s, c++, 32));
  state.counters["entries/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  state.counters["perm/entry"] = 34;
}
BENCHMARK(BM_PlainWalkPerEntry);

}  // namespace

BENCHMARK_MAIN();
