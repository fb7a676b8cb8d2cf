// Request bodies are read on every gateway call; these measure the strict reader against a plain
// Boost.JSON DOM parse of the same text, and the writer on a typical list answer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api/dto/gateway_requests.hpp"
#include "api/dto/settings_requests.hpp"
#include "api/json/body.hpp"

namespace {

using namespace kestro::api;

// Each message text ends with its index, so no two are identical; with messages = 2 the array
// holds two objects and one comma.
std::string chat_body(int messages) {
  // Besides the messages, the body sets model, stream, mode and max_cost_usd, and it ends with a
  // metadata object.
  std::string b = R"({"model":"m","stream":false,"mode":"auto","max_cost_usd":0.25,"messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i) b += ',';
    b +=
        R"({"role":"user","content":"Resumí el informe trimestral en tres puntos, con cifras y sin adornos. )";
    b += std::to_string(i);
    b += R"("})";
  }
  b += R"(],"metadata":{"team":"finanzas","trace":"abc-123"}})";
  return b;
}

void BM_ReadChatBody(benchmark::State& state) {
  const std::string body = chat_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto dto = json::read_json_body<ChatCompletionRequestDto>("application/json", body);
    benchmark::DoNotOptimize(dto);
  }
  // Body size times iterations, so the throughput compares directly with the Boost parse of the
  // same text below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadChatBody)->Arg(1)->Arg(20)->Arg(500);

void BM_BoostDomParseChatBody(benchmark::State& state) {
  const std::string body = chat_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Only the generic parse into a DOM, with no mapping into a DTO.
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostDomParseChatBody)->Arg(1)->Arg(20)->Arg(500);

// The largest body a route takes: a 2 MiB JSON upload of one number per byte.
void BM_ReadUploadBytes(benchmark::State& state) {
  std::string body = R"({"title":"t","mime_type":"application/pdf","bytes":[)";
  while (body.size() < json::kBodyLimit - 8) body += "255,";
  body += "0]}";
  for (auto _ : state) {
    auto dto = json::read_json_body<UploadDocumentRequestDto>("application/json", body);
    benchmark::DoNotOptimize(dto);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadUploadBytes)->Unit(benchmark::kMillisecond);

struct Row {
  std::string id;
  std::string label;
  std::optional<std::string> expires_at;
  std::int32_t rpm_limit = 0;
  double cost_usd = 0;
  std::vector<std::string> scopes;
};
// Lists Row's members with their JSON names; json_response uses this to write each row of the
// page.
constexpr auto describe(json::Tag<Row>) {
  return json::open_object(
      json::member("id", &Row::id), json::member("label", &Row::label),
      json::member("expires_at", &Row::expires_at), json::member("rpm_limit", &Row::rpm_limit),
      json::member("cost_usd", &Row::cost_usd), json::member("scopes", &Row::scopes));
}

void BM_WriteListPage(benchmark::State& state) {
  json::CursorPage<Row> page;
  for (int i = 0; i < state.range(0); ++i) {
    // The label holds quotes and a non-ASCII letter, so escaping is part of the figure; expires_at
    // is left empty, and cost_usd grows with the row, so row 2 holds 0.000246.
    page.data.push_back({"key_01jz8x3m4n5p6q7r8s9t0v1w2x",
                         "producción \"api\"",
                         std::nullopt,
                         600,
                         0.000123 * i,
                         {"chat:write", "embeddings:write"}});
  }
  // A next cursor is set so the page's cursor member is written too.
  page.next_cursor = "c_123";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = json::json_response(200, page);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  // Uses the size of the last body written; every iteration writes the same page.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteListPage)->Arg(50);

}  // namespace
