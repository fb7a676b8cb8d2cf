// The per-request CPU work of the chat front half: the canonical text and its hash, the input
// scans of one message, and PII redaction.

#include <benchmark/benchmark.h>

#include <string>

#include "application/usecases/chat/chat_admission.hpp"
#include "application/usecases/chat/guardrails.hpp"

namespace {

using namespace kestro;

// About `bytes` of prose with an e-mail address and a phone number every few hundred bytes.
std::string prose(std::size_t bytes) {
  // Each copy of the piece carries one e-mail address and one phone number, so the PII scan and
  // the redaction always have matches. The piece is plain ASCII.
  const std::string piece =
      "Hola equipo, por favor revisen el informe trimestral y respondan a ana.perez@example.com "
      "o llamen al +34 (91) 123-4567 antes del viernes; gracias por la ayuda con todo esto. ";
  std::string out;
  while (out.size() < bytes) out += piece;
  // The last piece is cut to exactly `bytes`. Since the text is ASCII, the cut never splits a
  // character.
  out.resize(bytes);
  return out;
}

app::ChatRequestBody body_of(std::size_t message_bytes) {
  app::ChatRequestBody body;
  body.model = "gpt-4o-mini";
  body.max_cost_usd = 0.05;
  body.metadata = R"({"app":"bench","trace":{"a":1,"b":[1,2,3]}})";
  for (int i = 0; i < 4; ++i) {
    // Four messages each time: the first has the System role and the other three have the User
    // role, each `message_bytes` long.
    body.messages.push_back(app::ChatMessageInput{
        i == 0 ? domain::MessageRole::System : domain::MessageRole::User, prose(message_bytes)});
  }
  return body;
}

void BM_ChatRequestHash(benchmark::State& state) {
  const auto body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(app::chat_request_hash(body));
  // Bytes count only the four message texts, not the model or the metadata. Arg 4096 gives 16,384
  // bytes per iteration.
  state.SetBytesProcessed(state.iterations() * 4 * state.range(0));
}
BENCHMARK(BM_ChatRequestHash)->Arg(256)->Arg(4096);

void BM_InputScans(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Each of the three scans reads the whole text, yet the bytes are counted once per iteration.
    benchmark::DoNotOptimize(app::heuristic_guardrail_scan(app::GuardrailCheck::PiiInput, text));
    benchmark::DoNotOptimize(
        app::heuristic_guardrail_scan(app::GuardrailCheck::PromptInjectionInput, text));
    benchmark::DoNotOptimize(
        app::heuristic_guardrail_scan(app::GuardrailCheck::ContentSafetyInput, text));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InputScans)->Arg(256)->Arg(4096);

void BM_RedactPii(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Redaction edits the string in place, so every iteration needs a fresh copy. The cost of that
    // copy is timed too.
    std::string copy = text;
    app::redact_guardrail_text(app::GuardrailCheck::PiiInput, copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RedactPii)->Arg(256)->Arg(4096);

}  // namespace
