// The query-string decoder: form decoding gives UTF-8 or nothing, and every list query reads or
// refuses without crashing.

#include "api/dto/list_queries.hpp"
#include "api/query_string.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::api;
  const std::string_view text = kestro::fuzz::as_text(data, size);
  // Only a decode that succeeds is checked, so bytes that would decode to invalid UTF-8 must be
  // refused, not passed on.
  if (auto decoded = query_detail::form_decode(text)) {
    kestro::fuzz::check(kestro::common::is_valid_utf8(*decoded), "form decoding gives UTF-8");
    kestro::fuzz::check(decoded->size() <= text.size(), "decoding never grows the text");
  }
  // Each list query below is decoded from this part alone; their results are dropped, and only a
  // crash or a failed check counts.
  const std::string_view query = query_of(text);
  kestro::fuzz::check(query.size() <= text.size(), "the query is part of the target");
  (void)decode_query<CursorQuery>(query);
  (void)decode_query<ConversationReadQuery>(query);
  (void)decode_query<LimitQuery>(query);
  (void)decode_query<CredentialListQuery>(query);
  (void)decode_query<ModelListQuery>(query);
  return 0;
}
