/*
 * Turns an application chunk into the point the index stores: a UUID-shaped id hashed from the
 * chunk's four identifiers, plus its vector and a flat payload of text, null and boolean values.
 * build_vector_point calls point_identifier first and then moves the remaining fields across.
 */
#include "infra/vector/vector_point.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "domain/blake3.hpp"

namespace kestro::infra {
namespace vector_point_local {
namespace {

void feed_length_prefixed(domain::Blake3Hasher& hasher, std::string_view text) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = text.size();
  // Writes the size most-significant byte first: a 300-byte text gives the bytes 00 00 00 00 00 00
  // 01 2C.
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  hasher.update(length);
  hasher.update(text);
}

}  // namespace
}  // namespace vector_point_local

std::string point_identifier(std::string_view organization_id,
                             std::string_view knowledge_space_id, std::string_view document_id,
                             std::string_view chunk_id) {
  domain::Blake3Hasher hasher;
  for (const std::string_view part : {organization_id, knowledge_space_id, document_id, chunk_id}) {
    vector_point_local::feed_length_prefixed(hasher, part);
  }
  auto bytes = hasher.finalize();
  // Forces the high nibble of byte 6 to 5 and the top two bits of byte 8 to binary 10, so six hash
  // bits are overwritten and the rest pass through unchanged.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split 32 hex digits into groups of 8, 4, 4, 4 and 12,
    // which is 36 characters, the reserved size.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

QdrantPoint build_vector_point(app::VectorPoint point) {
  QdrantPoint out;
  // The id must be computed here, before the moves below empty the identifier strings it reads.
  out.id = point_identifier(point.organization_id, point.knowledge_space_id, point.document_id,
                            point.chunk_id);
  out.vector = std::move(point.vector);
  out.payload.emplace("organization_id", QdrantValue::text(std::move(point.organization_id)));
  out.payload.emplace("knowledge_space_id",
                      QdrantValue::text(std::move(point.knowledge_space_id)));
  out.payload.emplace("document_id", QdrantValue::text(std::move(point.document_id)));
  out.payload.emplace("chunk_id", QdrantValue::text(std::move(point.chunk_id)));
  out.payload.emplace("content", QdrantValue::text(std::move(point.content)));
  out.payload.emplace("title", point.title ? QdrantValue::text(std::move(*point.title))
                                           : QdrantValue::null());
  out.payload.emplace("document_status", QdrantValue::text(std::move(point.document_status)));
  out.payload.emplace("document_deleted", QdrantValue::boolean(point.document_deleted));
  return out;
}

}  // namespace kestro::infra
