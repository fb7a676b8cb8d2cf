// What one console login (password verify) and one backup-code check cost in CPU time.

#include <benchmark/benchmark.h>

#include <string>

#include "infra/password/argon2_password_hasher.hpp"

namespace {

using kestro::infra::Argon2Params;
using kestro::infra::Argon2PasswordHasher;

void verify_with(benchmark::State& state, Argon2Params params) {
  const Argon2PasswordHasher hasher(params);
  const std::string stored = *hasher.hash("a console password of ordinary length");
  for (auto _ : state) {
    auto ok = hasher.verify("a console password of ordinary length", stored);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_Argon2VerifyPassword(benchmark::State& state) {
  verify_with(state, kestro::infra::kPasswordArgon2Params);
}
void BM_Argon2VerifyBackupCode(benchmark::State& state) {
  verify_with(state, kestro::infra::kBackupCodeArgon2Params);
}

// libargon2 runs the lanes (p) on threads of its own: count the whole process's CPU time.
BENCHMARK(BM_Argon2VerifyPassword)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Argon2VerifyBackupCode)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
// Four logins at once, as four CPU-pool threads would run them.
BENCHMARK(BM_Argon2VerifyPassword)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Threads(4);

}  // namespace
