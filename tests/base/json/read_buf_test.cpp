#include "base/json/read_buf.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace talvo {
namespace {

// Bytes written in reads of 8 KiB, past the size where the buffer moves to a mapping of its own,
// come back in order; the padding after them is always there to read and write; taking lines
// off the front keeps the rest.
TEST(ReadBuf, GrowsPastTheMappingKeepingEveryByte) {
  ReadBuf buf;
  std::string want;
  for (std::size_t i = 0; want.size() < 5 * ReadBuf::kMappedBytes; ++i) {
    const std::string chunk(8192, static_cast<char>('a' + i % 26));
    char* at = buf.room(chunk.size());
    ASSERT_NE(at, nullptr);
    // The room and the padding after it can be written.
    std::memset(at, '?', chunk.size() + json::kReadPadding);
    std::memcpy(at, chunk.data(), chunk.size());
    buf.commit(chunk.size());
    want += chunk;
    ASSERT_GE(buf.capacity(), buf.size());
  }
  EXPECT_EQ(buf.view(), want);
  buf.consume(100);
  EXPECT_EQ(buf.view(), std::string_view(want).substr(100));

  ReadBuf moved = std::move(buf);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(moved.view(), std::string_view(want).substr(100));
  // Emptied, a buffer that grew large gives its storage back; a small one keeps it.
  moved.consume(moved.size());
  EXPECT_EQ(moved.capacity(), 0u);
  std::memcpy(moved.room(3), "abc", 3);
  moved.commit(3);
  moved.consume(3);
  EXPECT_GT(moved.capacity(), 0u);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace talvo
