/*
 * Exercises the helpers against real threads, folders and loopback sockets. Each test sets up its
 * own objects, so the tests share no state and can run in any order.
 */
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace vb::testutil {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, SeesAnotherThreadsChangeAndGivesUpAtItsLimit) {
  std::atomic<bool> flag{false};
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Eventually([] { return false; }, 30ms));
  // The lower bound shows that Eventually used its whole limit before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(ScratchDir, PrivateAndRemovedWithAllInside) {
  std::string path;
  {
    ScratchDir d("vb-testutil");
    path = d.Path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nested content makes the destructor prove a recursive removal, since a plain rmdir would
    // fail here.
    std::filesystem::create_directories(d / "a/b");
    std::ofstream(d / "a/b/file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Argv, ProgramFirstEachWordTerminatedNullLast) {
  Argv a("prog", {"--flag", "", "value"});
  // Four is the program name plus three words; the empty word must count and keep its place.
  ASSERT_EQ(a.Count(), 4);
  char** v = a.Data();
  EXPECT_STREQ(v[0], "prog");
  EXPECT_STREQ(v[1], "--flag");
  EXPECT_STREQ(v[2], "");
  EXPECT_STREQ(v[3], "value");
  EXPECT_EQ(v[4], nullptr);
}

TEST(LoopbackPair, CarriesBytesBothWays) {
  auto p = LoopbackPair();
  ASSERT_TRUE(p) << p.error().text();
  auto& [c, s] = *p;
  const uint8_t out[3] = {1, 2, 3};
  ASSERT_FALSE(c->Write(out).err);
  uint8_t in[3] = {};
  ASSERT_FALSE(net::ReadFull(*s, in).err);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 3), std::vector<uint8_t>(out, out + 3));
  // The dialer's remote end is the listener's address, which ties both halves to the same
  // connection.
  EXPECT_EQ(c->RemoteAddr(), s->LocalAddr());
}

TEST(Runner, StopCancelsRunAndKeepsItsError) {
  struct Server {
    std::atomic<bool> running{false};
    core::Error Run(const core::Context& ctx) {
      running = true;
      ctx.WaitDone();
      return ctx.Err();
    }
  };
  Runner<Server> r(std::make_unique<Server>());
  // Waits until Run has begun, so Stop cancels a server already blocked in WaitDone.
  ASSERT_TRUE(Eventually([&] { return r->running.load(); }));
  r.Stop();
  // Read after Stop has joined the thread that wrote it.
  EXPECT_TRUE(r.RunErr().is(core::ErrCanceled)) << r.RunErr().text();
}

}  // namespace
}  // namespace vb::testutil
