// The readers of what a chat-completions provider answers: plain chat answers, embeddings and
// error bodies. The first byte picks the status an error body came with; the rest is the body.
// Whatever a reader accepts is JSON a general parser accepts too, and a converted chat answer
// keeps every choice it was given.

#include <boost/json/parse.hpp>

#include "fuzz_check.hpp"
#include "providers/openai_compatible/wire_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::providers::openai;
  using kestro::fuzz::check;
  if (size == 0) return 0;
  const auto status = static_cast<std::uint16_t>(400 + data[0] % 200);
  const std::string_view body = kestro::fuzz::as_text(data + 1, size - 1);

  const auto is_json = [&] {
    boost::system::error_code ec;
    (void)boost::json::parse(body, ec);
    return !ec;
  };
  if (auto chat = read_chat_response(body)) {
    check(is_json(), "an accepted chat answer is JSON");
    const std::size_t choices = chat->choices.size();
    if (auto converted = convert_chat_response(std::move(*chat))) {
      check(converted->choices.size() == choices, "conversion keeps every choice");
    }
  }
  if (auto embeddings = read_embedding_response(body)) {
    check(is_json(), "an accepted embeddings answer is JSON");
  }
  if (read_error_envelope(body)) check(is_json(), "an accepted error body is JSON");
  (void)parse_provider_error(status, body);
  (void)parse_finish_reason(body);
  (void)parse_message_role(body);
  return 0;
}
