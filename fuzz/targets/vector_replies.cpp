// The vector store's replies as they arrive off the wire: the first byte picks the reply kind,
// the rest is its protobuf encoding. Every reply that parses decodes, one point per result.

#include <google/protobuf/stubs/logging.h>

#include "fuzz_check.hpp"
#include "infra/vector/qdrant_codec.hpp"

namespace {
// The library writes a line to stderr for every string field that is not UTF-8, which slows
// fuzzing to a crawl; the parse result says the same.
[[maybe_unused]] const bool kQuiet = (google::protobuf::SetLogHandler(nullptr), true);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = kestro::infra::qdrant_codec;
  namespace q = ::qdrant;
  if (size == 0) return 0;
  const void* bytes = data + 1;
  const int length = static_cast<int>(size - 1);
  switch (data[0] % 4) {
    case 0: {
      q::QueryResponse reply;
      if (!reply.ParseFromArray(bytes, length)) break;
      const auto points = codec::decode_query(reply);
      kestro::fuzz::check(points.size() == static_cast<std::size_t>(reply.result_size()),
                          "one point per result");
      break;
    }
    case 1: {
      q::GetCollectionInfoResponse reply;
      if (reply.ParseFromArray(bytes, length)) (void)codec::decode_collection_info(reply);
      break;
    }
    case 2: {
      q::HealthCheckReply reply;
      if (reply.ParseFromArray(bytes, length)) (void)codec::decode_health(reply);
      break;
    }
    default: {
      q::PointsOperationResponse reply;
      if (reply.ParseFromArray(bytes, length)) (void)codec::check_update(reply);
      break;
    }
  }
  return 0;
}
