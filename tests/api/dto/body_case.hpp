#pragma once

// Golden cases for request bodies: a body read as its DTO, and either accepted (with checks on
// the decoded values) or answered with exact bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "api/http_errors.hpp"
#include "api/json/body.hpp"

namespace kestro::api::dto_testing {

struct Answer {
  std::uint16_t status;
  std::string body;
};

// The one answer every JSON body that does not fit gets (request id "req-1").
inline const Answer kInvalidJson{
    400,
    R"({"error":{"type":"validation_error","code":"INVALID_JSON","message":"Body JSON inválido o no coincide con el esquema.","request_id":"req-1"}})"};

struct BodyCase {
  std::string name;
  std::function<std::optional<ApiError>()> read;  // nullopt: accepted, checks already run
  std::optional<Answer> answer;                   // nullopt: must be accepted
};

inline void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
std::function<std::optional<ApiError>()> reads(std::string body,
                                               std::function<void(const T&)> check = nullptr,
                                               std::string content_type = "application/json") {
  return [body = std::move(body), check = std::move(check),
          content_type = std::move(content_type)]() -> std::optional<ApiError> {
    auto r = json::read_json_body<T>(content_type, body);
    if (!r) return r.error();
    if (check) check(*r);
    return std::nullopt;
  };
}

inline void expect_answer(const BodyCase& c) {
  std::optional<ApiError> error = c.read();
  if (!c.answer) {
    EXPECT_FALSE(error) << "refused: " << error->message;
    return;
  }
  ASSERT_TRUE(error) << "accepted a body that must be refused";
  PlainResponse r = api_error_response(*error, "req-1");
  EXPECT_EQ(r.status, c.answer->status);
  EXPECT_EQ(r.body, c.answer->body);
}

}  // namespace kestro::api::dto_testing
