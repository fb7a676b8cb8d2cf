#pragma once

// The PostgreSQL types our statements bind and read, by their fixed built-in OIDs, and the C++
// types that carry them.

#include <chrono>
#include <cstdint>
#include <vector>

namespace kestro::infra::pg {

using Oid = unsigned int;

namespace oid {
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kUnknown = 705;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kTimestamp = 1114;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kJsonb = 3802;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kVarcharArray = 1015;
inline constexpr Oid kBpcharArray = 1014;
inline constexpr Oid kNameArray = 1003;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kInt4Array = 1007;
inline constexpr Oid kInt2Array = 1005;
inline constexpr Oid kBoolArray = 1000;
inline constexpr Oid kTimestamptzArray = 1185;
}  // namespace oid

// TIMESTAMPTZ: UTC instants with the server's microsecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// BYTEA.
using Bytes = std::vector<std::uint8_t>;

}  // namespace kestro::infra::pg
