/*
 * Checks what the hook received against what Lines and Entries keep. Except in the threaded test,
 * everything runs on the test's own thread: Write calls the hook before it returns, so plain
 * captured locals can be compared straight after it. Where numbers matter, whole Entry values are
 * compared, so a line with the right text but the wrong number fails.
 */
#include "internal/logbuf/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vb::logbuf {
namespace {

TEST(Buffer, JoinsPartialChunksAndCallsHookPerLine) {
  Buffer b(500);
  std::vector<std::string> seen;
  b.OnLine([&](const Entry& e) { seen.push_back(e.Line); });
  b.Write("a\nb");
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  b.Write("c\n");
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bc"}));
  // Only '\n' ends a line, so the '\r' stays as part of the text.
  b.Write("x\r\ny\nz\n");
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"a", "bc", "x\r", "y", "z"}));
}

TEST(Buffer, KeepsOnlyNewestMaxLines) {
  Buffer b(500);
  // Texts "0" to "500" get numbers 1 to 501; dropping the oldest leaves text "1" with number 2 in
  // front.
  for (int i = 0; i < 501; ++i) b.Write(std::to_string(i) + "\n");
  auto lines = b.Lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "1");
  EXPECT_EQ(lines.back(), "500");
  auto entries = b.Entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front(), (Entry{2, "1"})) << "numbers go on from the dropped lines";
  EXPECT_EQ(entries.back(), (Entry{501, "500"}));
}

TEST(Buffer, EmptyChunkAndNewBuffer) {
  Buffer b(3);
  EXPECT_TRUE(b.Lines().empty());
  int calls = 0;
  b.OnLine([&](const Entry&) { ++calls; });
  EXPECT_EQ(b.WriteChunk(""), 0u);
  EXPECT_TRUE(b.Lines().empty());
  EXPECT_EQ(calls, 0);
}

TEST(Buffer, HookMayLogIntoTheSameBuffer) {
  Buffer b(10);
  int depth = 0;
  std::vector<Entry> seen;
  b.OnLine([&](const Entry& e) {
    seen.push_back(e);
    // The nested Write finds delivering_ set, so it only queues its line and returns; the outer
    // Write delivers it next. By then depth is 1, which stops the echo from echoing itself.
    if (depth++ == 0) b.Write("echo " + e.Line + "\n");
  });
  b.Write("first\n");
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"first", "echo first"}));
  EXPECT_EQ(seen, (std::vector<Entry>{{1, "first"}, {2, "echo first"}}));
}

// Lines written at once from several threads reach the hook one at a time and in the order of
// their numbers, the order the buffer keeps them in: a reader that drops what it has already
// (by number) loses nothing.
TEST(Buffer, HookSeesEveryLineInOrderFromManyThreads) {
  constexpr int kThreads = 4, kLines = 2000;
  // Room for all 8000 lines, so neither the kept nor the waiting ones are trimmed and both
  // sequences can match exactly.
  Buffer b(kThreads * kLines);
  std::mutex seenMu;
  std::vector<Entry> seen;  // guarded by seenMu
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  b.OnLine([&](const Entry& e) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lk(seenMu);
      seen.push_back(e);
    }
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  {
    // Leaving this block joins the writers, one of which does the last delivery, so seen is
    // complete and can be read without seenMu.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&b, t] {
        for (int i = 0; i < kLines; ++i)
          b.Write(std::to_string(t) + ":" + std::to_string(i) + "\n");
      });
    }
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(seen, b.Entries());
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].Seq, i + 1);
}

TEST(Buffer, NoHookNoLinesWaiting) {
  Buffer b(10);
  b.Write("before\n");
  std::vector<Entry> seen;
  b.OnLine([&](const Entry& e) { seen.push_back(e); });
  b.Write("after\n");
  b.OnLine(nullptr);
  b.Write("gone\n");
  EXPECT_EQ(seen, (std::vector<Entry>{{2, "after"}}));
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"before", "after", "gone"}));
}

}  // namespace
}  // namespace vb::logbuf
