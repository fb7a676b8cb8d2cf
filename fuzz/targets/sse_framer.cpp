// The framer of a provider's event stream and the reader of each event. The first byte seeds
// where the rest is cut into pieces, as the network would cut it; the events, the end mark and
// the text left over must not depend on where the cuts fall.

#include <vector>

#include "fuzz_check.hpp"
#include "providers/openai_compatible/sse.hpp"

namespace {

using kestro::providers::openai::SseFramer;

struct Outcome {
  bool ok = true;
  std::vector<kestro::app::ChatStreamEvent> events;
  bool done = false;
  std::string rest;
};

Outcome feed(std::string_view text, std::uint8_t seed) {
  SseFramer framer;
  Outcome out;
  std::uint32_t state = seed;
  while (!text.empty()) {
    std::size_t take = text.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      take = std::min<std::size_t>(text.size(), 1 + (state >> 16) % 13);
    }
    auto cut = framer.push(text.substr(0, take));
    text.remove_prefix(take);
    if (!cut) {
      out.ok = false;
      return out;
    }
    for (auto& e : cut->events) out.events.push_back(std::move(e));
    out.done = out.done || cut->done;
  }
  out.rest = framer.take_rest();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::fuzz::check;
  if (size == 0) return 0;
  const std::string_view text = kestro::fuzz::as_text(data + 1, size - 1);
  const Outcome whole = feed(text, 0);
  const Outcome pieces = feed(text, data[0] == 0 ? 1 : data[0]);
  check(whole.ok == pieces.ok, "an event fails however the text is cut");
  if (whole.ok) {
    check(whole.events == pieces.events, "the same events however the text is cut");
    check(whole.done == pieces.done, "the same end mark however the text is cut");
    check(whole.rest == pieces.rest, "the same text left however the text is cut");
  }
  (void)kestro::providers::openai::parse_chat_response(text);
  return 0;
}
