// The output guard of a streamed answer, per chunk as the stream calls it: a long answer cut into
// chunks of a few words, screened in redact mode (the heaviest: every word is checked and held
// until finished) and in log mode (pass-through with the matchers running).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "application/usecases/chat/stream_output_guard.hpp"

namespace {

using kestro::app::StreamOutputGuard;
using Mode = kestro::domain::SecurityPolicyMode;

// An answer of ordinary text with an e-mail address and a phone number now and then, in chunks
// of `chunk` bytes.
std::vector<std::string> answer_chunks(std::size_t chunk) {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "La respuesta sigue con palabras normales, línea tras línea.\n";
    if (i % 25 == 0) text += "Escriba a soporte@example.com o llame al +34 600 123 456. ";
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += chunk) out.push_back(text.substr(at, chunk));
  return out;
}

void run(benchmark::State& state, Mode pii, Mode output) {
  const auto chunks = answer_chunks(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  StreamOutputGuard guard(pii, output);
  for (auto _ : state) {
    if (i == chunks.size()) {
      state.PauseTiming();
      guard = StreamOutputGuard(pii, output);
      i = 0;
      state.ResumeTiming();
    }
    auto step = guard.push(chunks[i++]);
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_StreamGuardRedactPerChunk(benchmark::State& state) {
  run(state, Mode::Redact, Mode::Block);
}
void BM_StreamGuardLogPerChunk(benchmark::State& state) { run(state, Mode::Log, Mode::Log); }

BENCHMARK(BM_StreamGuardRedactPerChunk)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_StreamGuardLogPerChunk)->Arg(16)->Arg(64);

}  // namespace
