/*
 * Checks how SecretBytes handles its buffer. Moves hand over the same heap pointer and leave the
 * source empty, clone() makes a separate but equal copy, wipe() empties only its own object, and
 * the sized constructor yields zeroed bytes.
 */
#include "application/ports/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace kestro::app {
namespace secret_bytes_test {
namespace {

TEST(SecretBytes, MovesTheBufferWithoutCopying) {
  SecretBytes a = SecretBytes::copy_of(std::string_view("key"));
  // The data pointer is saved to prove that move construction and move assignment keep the same
  // buffer rather than copying it.
  const std::uint8_t* buffer = a.bytes().data();
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.bytes().data(), buffer);
  EXPECT_TRUE(a.empty());  // moved-from is empty by contract
  SecretBytes c;
  c = std::move(b);
  EXPECT_EQ(c.bytes().data(), buffer);
  EXPECT_EQ(c.view(), "key");
}

TEST(SecretBytes, ClonesAndWipesIndependently) {
  SecretBytes a = SecretBytes::copy_of(std::string_view("key"));
  SecretBytes b = a.clone();
  EXPECT_NE(a.bytes().data(), b.bytes().data());
  EXPECT_TRUE(a == b);
  a.wipe();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "key");
  // After wipe, the empty object no longer equals the clone.
  EXPECT_FALSE(a == b);
  // Same length with one differing byte is still unequal.
  EXPECT_FALSE(SecretBytes::copy_of(std::string_view("kez")) == b);
}

TEST(SecretBytes, SizedBufferStartsZeroed) {
  // Four bytes are asked for, and each one must read as zero.
  SecretBytes z(4);
  ASSERT_EQ(z.size(), 4u);
  for (auto byte : z.bytes()) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace secret_bytes_test
}  // namespace kestro::app
