#pragma once

// The JSON form of a document upload, read in one pass straight into its bytes: an object with
// "title", "mime_type" and "bytes" (other members ignored, none twice), or an array of those
// three values in that order. A 50 MiB document is some 200 MB of JSON, so no tree is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::api {

struct UploadDocumentJson {
  std::string title;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

// nullopt when the text is not exactly one such value (white space around it allowed).
std::optional<UploadDocumentJson> read_upload_document_json(std::string_view text);

}  // namespace kestro::api
