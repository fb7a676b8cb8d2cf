#pragma once

// Our plain values to and from the generated protobuf messages. Private to the vector client:
// including this pulls in the generated code, so only the client's sources (and their tests) do.

#include <expected>
#include <string>
#include <vector>

#include "infra/vector/qdrant.pb.h"
#include "infra/vector/qdrant_error.hpp"
#include "infra/vector/qdrant_types.hpp"

namespace kestro::infra::qdrant_codec {

// Encoders fail with InvalidRequest when a text is not valid UTF-8: protobuf strings must be, and
// the server would refuse the whole message.
std::expected<qdrant::CreateCollection, QdrantError> encode_create(const std::string& name,
                                                                   const QdrantVectorParams& params);
std::expected<qdrant::UpsertPoints, QdrantError> encode_upsert(const std::string& collection,
                                                               const std::vector<QdrantPoint>& points);
std::expected<qdrant::QueryPoints, QdrantError> encode_query(const QdrantQuery& query);
// A filter without conditions is refused (InvalidRequest): it would select every point.
std::expected<qdrant::DeletePoints, QdrantError> encode_delete(const std::string& collection,
                                                               const QdrantFilter& filter);
// Requests that carry only a collection name.
std::expected<void, QdrantError> check_collection_name(const std::string& name);

QdrantValue decode_value(const qdrant::Value& value);
QdrantPayload decode_payload(const google::protobuf::Map<std::string, qdrant::Value>& payload);
QdrantCollectionInfo decode_collection_info(const qdrant::GetCollectionInfoResponse& response);
std::vector<QdrantScoredPoint> decode_query(const qdrant::QueryResponse& response);
QdrantHealth decode_health(const qdrant::HealthCheckReply& reply);
// Waited writes succeed only as Completed.
std::expected<void, QdrantError> check_update(const qdrant::PointsOperationResponse& response);

}  // namespace kestro::infra::qdrant_codec
