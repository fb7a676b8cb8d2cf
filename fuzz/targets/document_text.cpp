// Uploaded knowledge documents on their way to text and chunks. The first byte picks how the
// document arrives (0: the JSON upload body; 1 to 3: raw bytes of a text type; 4: a type with
// no extraction), the next two the chunk size and overlap, the rest is the upload. Text comes
// out exactly when the type has an extraction and the bytes are UTF-8, and it comes out
// unchanged; its chunks stay in bounds, in order, on character boundaries, within the size, and
// lose nothing but white space between them.

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include "api/routes/admin_rag/upload_body.hpp"
#include "application/usecases/rag/knowledge_rules.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "rag/chunking.hpp"

namespace {

using kestro::fuzz::check;

// Indexed by the mode byte minus one, so modes 1 to 3 pick a text type and mode 4 picks
// "application/pdf", the one type that `extract` expects to give no text.
constexpr std::string_view kTypes[] = {"text/plain", "text/markdown", "application/json",
                                       "application/pdf"};
// Every chunk id is checked as this id, then ":chunk:", then the chunk index padded to six digits.
constexpr std::string_view kDocumentId = "doc_01J00000000000000000000000";

// Well-formed UTF-8 by the table of valid byte sequences, written apart from the library's check
// so the two can disagree.
bool well_formed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Reads the byte k places past the current lead; every use past the lead goes through `cont`,
    // which checks the bound first.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    // True when byte k exists and lies in lo..hi; the default range 0x80..0xBF is any continuation
    // byte.
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i + k < text.size() && b(k) >= lo && b(k) <= hi;
    };
    const unsigned lead = b(0);
    if (lead <= 0x7F) {
      i += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF && cont(1)) {
      i += 2;
    } else if (lead == 0xE0 && cont(1, 0xA0) && cont(2)) {
      i += 3;
    } else if (((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) && cont(1) &&
               cont(2)) {
      i += 3;
    } else if (lead == 0xED && cont(1, 0x80, 0x9F) && cont(2)) {
      i += 3;
    } else if (lead == 0xF0 && cont(1, 0x90) && cont(2) && cont(3)) {
      i += 4;
    } else if (lead >= 0xF1 && lead <= 0xF3 && cont(1) && cont(2) && cont(3)) {
      i += 4;
    } else if (lead == 0xF4 && cont(1, 0x80, 0x8F) && cont(2) && cont(3)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool blank(std::string_view text) { return kestro::common::trim_white_space(text).empty(); }

// The checks run in the order the chunker must refuse in: a blank text is refused as empty before
// the chunk size and overlap are judged.
void check_chunks(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap) {
  namespace common = kestro::common;
  const std::int32_t words = kestro::app::word_count(text);
  check(words >= 0 && static_cast<std::size_t>(words) <= common::count_code_points(text),
        "no more words than characters");
  const std::string_view trimmed = common::trim_white_space(text);
  // Chunk positions are offsets into the trimmed text, not into `text`, which is why every window
  // below is cut from `trimmed`.
  auto chunks = kestro::rag::build_document_chunks(kDocumentId, text, chunk_size, overlap);
  if (trimmed.empty()) {
    check(!chunks && chunks.error() == kestro::rag::ChunkingError::EmptyText,
          "a blank text is refused as empty");
    check(words == 0, "a blank text has no words");
    return;
  }
  check(words > 0, "a text that is not blank has words");
  // Reached only with text that is not blank; for example a size of 5 with an overlap of 5 is
  // refused, and a size of 1 with an overlap of 0 goes on.
  if (overlap >= chunk_size) {
    check(!chunks && chunks.error() == kestro::rag::ChunkingError::InvalidConfig,
          "an overlap not below the size is refused");
    return;
  }
  check(chunks.has_value() && !chunks->empty(), "a text that is not blank gives chunks");
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const auto& chunk = (*chunks)[i];
    check(chunk.index == i, "indexes count up from 0");
    std::string number = std::to_string(i);
    // Index 7 becomes "000007"; an index of six digits or more is left as it is.
    if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
    check(chunk.id == std::string(kDocumentId) + ":chunk:" + number, "the id names the index");
    check(chunk.start < chunk.end && chunk.end <= trimmed.size(), "a window lies in the text");
    const std::string_view window = trimmed.substr(chunk.start, chunk.end - chunk.start);
    check(well_formed(window), "a window is cut on character boundaries");
    // The size bound counts code points, not bytes, so a window of multi-byte characters may hold
    // more bytes than the size.
    check(common::count_code_points(window) <= chunk_size, "a window holds at most the size");
    check(!chunk.content.empty() && chunk.content == common::trim_white_space(window),
          "a chunk is its window trimmed");
    if (i == 0) {
      check(blank(trimmed.substr(0, chunk.start)), "nothing lost before the first chunk");
      continue;
    }
    const auto& before = (*chunks)[i - 1];
    check(chunk.start > before.start, "windows move forward");
    // Windows that touch or overlap the one before leave no gap to check; only a start past the
    // previous end leaves bytes that must be white space.
    if (chunk.start > before.end) {
      check(blank(trimmed.substr(before.end, chunk.start - before.end)),
            "only white space between chunks");
    }
  }
  check(blank(trimmed.substr(chunks->back().end)), "nothing lost after the last chunk");
}

// The three types in `has_extraction` are the ones expected to give text; any other type, such as
// "application/pdf", must be refused with a reason.
void extract(std::string_view mime_type, const std::string& bytes, std::uint64_t chunk_size,
             std::uint64_t overlap) {
  const bool has_extraction = mime_type == "text/plain" || mime_type == "text/markdown" ||
                              mime_type == "application/json";
  auto text = kestro::app::extract_document_text(mime_type, bytes);
  check(text.has_value() == (has_extraction && well_formed(bytes)),
        "text exactly from UTF-8 documents of a text type");
  check(kestro::common::is_valid_utf8(bytes) == well_formed(bytes), "both UTF-8 checks agree");
  if (!text) {
    check(!text.error().reason.empty(), "a refusal says why");
    return;
  }
  // Because the text equals the bytes, chunking runs on exactly what was uploaded.
  check(*text == bytes, "the text is the bytes, unchanged");
  check_chunks(*text, chunk_size, overlap);
}

// Serializing a JSON string value gives a quoted literal with any needed escapes, so any title or
// type text can be written back.
std::string quoted(const std::string& text) {
  return boost::json::serialize(boost::json::string_view(text));
}

// Writes the bytes as a JSON array of numbers, for example {1, 200} as "[1,200]".
std::string byte_list(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Only these three fields take part in the round-trip comparison.
bool same(const kestro::api::UploadDocumentJson& a, const kestro::api::UploadDocumentJson& b) {
  return a.title == b.title && a.mime_type == b.mime_type && a.bytes == b.bytes;
}

// The JSON body: what it reads writes back, as an object and as an array, to the same upload.
void upload_body(std::string_view body, std::uint64_t chunk_size, std::uint64_t overlap) {
  using kestro::api::read_upload_document_json;
  auto read = read_upload_document_json(body);
  // A body that does not read is left there, with no further checks.
  if (!read) return;
  const std::string object = "{\"title\":" + quoted(read->title) +
                             ",\"mime_type\":" + quoted(read->mime_type) +
                             ",\"bytes\":" + byte_list(read->bytes) + "}";
  const std::string array = "[" + quoted(read->title) + "," + quoted(read->mime_type) + "," +
                            byte_list(read->bytes) + "]";
  // The same upload is written in both shapes, and each must read back to title, type and bytes
  // equal to the first read.
  for (const std::string& again : {object, array}) {
    auto back = read_upload_document_json(again);
    check(back.has_value() && same(*back, *read), "an upload written back reads the same");
  }
  extract(read->mime_type, std::string(read->bytes.begin(), read->bytes.end()), chunk_size,
          overlap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three control bytes are needed before any upload bytes.
  if (size < 3) return 0;
  const unsigned mode = data[0] % 5;
  // The size runs 1 to 64, never 0, while the overlap runs 0 to 63, so the refusal of an overlap
  // not below the size is reached: a size byte of 4 and an overlap byte of 10 give size 5 and
  // overlap 10.
  const std::uint64_t chunk_size = 1 + data[1] % 64;
  const std::uint64_t overlap = data[2] % 64;
  const std::string_view rest = kestro::fuzz::as_text(data + 3, size - 3);
  if (mode == 0) {
    upload_body(rest, chunk_size, overlap);
  } else {
    extract(kTypes[mode - 1], std::string(rest), chunk_size, overlap);
  }
  return 0;
}
