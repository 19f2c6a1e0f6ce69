#include "internal/logbuf/buffer.h"

#include <gtest/gtest.h>

namespace vb::logbuf {
namespace {

TEST(Buffer, JoinsPartialChunksAndCallsHookPerLine) {
  Buffer b(500);
  std::vector<std::string> seen;
  b.OnLine([&](const std::string& l) { seen.push_back(l); });
  b.Write("a\nb");
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  b.Write("c\n");
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bc"}));
  b.Write("x\r\ny\nz\n");
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"a", "bc", "x\r", "y", "z"}));
}

TEST(Buffer, KeepsOnlyNewestMaxLines) {
  Buffer b(500);
  for (int i = 0; i < 501; ++i) b.Write(std::to_string(i) + "\n");
  auto lines = b.Lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "1");
  EXPECT_EQ(lines.back(), "500");
}

TEST(Buffer, EmptyChunkAndNewBuffer) {
  Buffer b(3);
  EXPECT_TRUE(b.Lines().empty());
  int calls = 0;
  b.OnLine([&](const std::string&) { ++calls; });
  EXPECT_EQ(b.WriteChunk(""), 0u);
  EXPECT_TRUE(b.Lines().empty());
  EXPECT_EQ(calls, 0);
}

TEST(Buffer, HookMayLogIntoTheSameBuffer) {
  Buffer b(10);
  int depth = 0;
  b.OnLine([&](const std::string& l) {
    if (depth++ == 0) b.Write("echo " + l + "\n");
  });
  b.Write("first\n");
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"first", "echo first"}));
}

}  // namespace
}  // namespace vb::logbuf
