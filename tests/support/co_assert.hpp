#pragma once

// ASSERT_* for test coroutines: gtest's fatal assertions `return`, which a coroutine may not.
// On failure this records the failure and leaves the coroutine with co_return; a message may
// be streamed after it, as with ASSERT_TRUE.
//
//   KESTRO_CO_ASSERT(rows.has_value()) << rows.error().describe();

#include <gtest/gtest.h>

#define KESTRO_CO_ASSERT(condition)                                                          \
  if (condition) {                                                                           \
  } else                                                                                     \
    co_return ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure,   \
                                                __FILE__, __LINE__, "Failed: " #condition) = \
        ::testing::Message()
