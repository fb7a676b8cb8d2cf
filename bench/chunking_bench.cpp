// The text chunker on 1 MiB of markdown, ASCII and mostly multi-byte, with the default strategy
// (1000 characters, overlap 150). Goal: at most 15 ms per MiB each.

#include <benchmark/benchmark.h>

#include <string>

#include "rag/chunking.hpp"

namespace {

constexpr std::size_t kMiB = 1 << 20;

// Markdown-like text of about `bytes` bytes built from `paragraph`, with headings, lists and
// blank lines, so the separators are found as in real documents.
std::string markdown(std::string_view paragraph, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  for (int section = 0; out.size() < bytes; ++section) {
    out += "## Sección " + std::to_string(section) + "\n\n";
    for (int p = 0; p < 3 && out.size() < bytes; ++p) {
      out += paragraph;
      out += "\n\n";
    }
    out += "- punto uno\n- punto dos\n- punto tres\n\n";
  }
  out.resize(bytes);
  return out;
}

const std::string& ascii_text() {
  static const std::string text = markdown(
      "The gateway applies each organization's policy before the provider call. Retrieved "
      "context is screened again. Costs are charged exactly once! Is the budget enough? The "
      "request log keeps every decision, and the console pages through it by time.",
      kMiB);
  return text;
}

const std::string& multibyte_text() {
  static const std::string text = markdown(
      "ゲートウェイは各組織のポリシーをプロバイダー呼び出しの前に適用します。検索された文脈は"
      "再び検査されます。費用は一度だけ請求されます！予算は十分ですか？ 要求ログはすべての決定を"
      "保持し、コンソールは時間順にそれをたどります。Привет, мир. Ёлки-палки. ",
      kMiB);
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto chunks = kestro::rag::build_document_chunks("doc_bench", text, 1000, 150);
    if (!chunks) {
      state.SkipWithError("chunking failed");
      return;
    }
    pieces = chunks->size();
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["chunks"] = static_cast<double>(pieces);
}

void BM_ChunkMarkdownAscii(benchmark::State& state) { run(state, ascii_text()); }
BENCHMARK(BM_ChunkMarkdownAscii)->Unit(benchmark::kMillisecond);

void BM_ChunkMarkdownMultiByte(benchmark::State& state) { run(state, multibyte_text()); }
BENCHMARK(BM_ChunkMarkdownMultiByte)->Unit(benchmark::kMillisecond);

}  // namespace
