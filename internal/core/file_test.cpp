#include "internal/core/file.h"

#include "internal/testutil/testutil.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vb::core {
namespace {

// /proc files and hostile ones are read to a cap; callers must tell a file of exactly the cap
// from a larger one (the launcher refuses the latter, others keep the head).
TEST(ReadCapped, StopsAtTheCapAndSaysWhetherMoreWasThere) {
  testutil::ScratchDir dir;
  struct Case {
    size_t size, cap;
    size_t want;
    bool over;
  } cases[] = {
      {0, 10, 0, false},         {10, 10, 10, false},        {11, 10, 10, true},
      {10000, 4096, 4096, true}, {9000, 20000, 9000, false}, {5, 0, 0, true},
  };
  for (const auto& c : cases) {
    std::string path = dir / "f";
    std::string data(c.size, 'x');
    ASSERT_FALSE(WriteFileAtomic(path, data));
    bool over = !c.over;
    auto got = ReadCapped(AT_FDCWD, path.c_str(), c.cap, &over);
    ASSERT_TRUE(got) << c.size << "/" << c.cap;
    EXPECT_EQ(got->size(), c.want) << c.size << "/" << c.cap;
    EXPECT_EQ(over, c.over) << c.size << "/" << c.cap;
  }
  EXPECT_FALSE(ReadCapped(AT_FDCWD, (dir / "missing").c_str(), 10));
}

TEST(SplitNul, KeepsNonEmptyEntries) {
  using namespace std::string_literals;
  EXPECT_EQ(SplitNul("A=1\0B=2\0"s), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(SplitNul("\0\0A=1\0\0B"s), (std::vector<std::string>{"A=1", "B"}));
  EXPECT_TRUE(SplitNul("").empty());
}

// Installed files must be readable by others whatever the umask of the process writing them.
TEST(WriteFileAtomic, GivesTheAskedRightsDespiteTheUmask) {
  testutil::ScratchDir dir;
  mode_t old = ::umask(077);
  auto err = WriteFileAtomic(dir / "sub/unit", "x", 0644, 0755);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/unit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = ReadFile(dir / "sub/unit");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "x");
}

}  // namespace
}  // namespace vb::core
