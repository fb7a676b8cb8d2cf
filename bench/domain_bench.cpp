// Hot domain functions: fresh identifiers, identifier checks, BLAKE3 throughput.

#include <benchmark/benchmark.h>

#include <string>

#include "domain/blake3.hpp"
#include "domain/ids.hpp"

namespace {

using namespace kestro::domain;

void BM_NewOrgId(benchmark::State& state) {
  // Only generation is timed; DoNotOptimize keeps the unused identifier from being thrown away.
  for (auto _ : state) benchmark::DoNotOptimize(OrgId::new_id());
}
BENCHMARK(BM_NewOrgId);
// The same loop on four threads at once, so any shared state in generation shows up as contention.
BENCHMARK(BM_NewOrgId)->Threads(4);

void BM_CheckIdFormat(benchmark::State& state) {
  // One well-formed identifier, made before the loop so only the check is timed.
  const std::string text = OrgId::new_id().str();
  for (auto _ : state) {
    auto ok = check_id_format(text, "org");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_CheckIdFormat);

void BM_Blake3(benchmark::State& state) {
  std::string input(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i % 251);
  for (auto _ : state) benchmark::DoNotOptimize(blake3(input));
  // Bytes per iteration times iterations gives the throughput figure; the third argument, 1 << 20,
  // is 1 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(1 << 20);

}  // namespace
