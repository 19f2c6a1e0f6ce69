#include "internal/shell/single_instance.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vb::shell {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, SecondCopyAsksTheFirstToShowAndIsRefused) {
  testutil::ScratchDir dir("vb-shell-test");
  std::atomic<int> shown{0};
  auto first = SingleInstance::Acquire(
      "vorna-test", [&] { ++shown; }, dir.Path());
  ASSERT_TRUE(first) << first.error().text();

  // Each later launch is refused and brings the first window forward once; the answer comes
  // only after onShow ran, so no waiting is needed here.
  for (int i = 1; i <= 2; ++i) {
    auto second = SingleInstance::Acquire(
        "vorna-test", [] { FAIL() << "second copy shown"; }, dir.Path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrAlreadyRunning));
    EXPECT_EQ(shown.load(), i);
  }
  // Another id is another program.
  EXPECT_TRUE(SingleInstance::Acquire("other-id", nullptr, dir.Path()));

  // Once the first copy ends the lock is free again, and its socket is gone.
  first->reset();
  EXPECT_FALSE(fs::exists(dir.Path() + "/vorna-test.sock"));
  auto again = SingleInstance::Acquire("vorna-test", nullptr, dir.Path());
  EXPECT_TRUE(again) << (again ? "" : again.error().text());
}

TEST(SingleInstance, SocketLeftByACrashedCopyDoesNotBlock) {
  testutil::ScratchDir dir("vb-shell-test");
  // A crashed copy leaves its socket file (the kernel drops its lock by itself).
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock = dir.Path() + "/vorna-test.sock";
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(sock));

  std::atomic<int> shown{0};
  auto first = SingleInstance::Acquire(
      "vorna-test", [&] { ++shown; }, dir.Path());
  ASSERT_TRUE(first) << first.error().text();
  auto second = SingleInstance::Acquire("vorna-test", nullptr, dir.Path());
  ASSERT_FALSE(second);
  EXPECT_EQ(shown.load(), 1);
}

TEST(SingleInstance, RefusesAFolderOthersCanWriteTo) {
  // The runtime folder comes from the environment; an unsafe one is not used, the private
  // fallback under /tmp is.
  testutil::ScratchDir dir("vb-shell-test");
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
  auto lock = SingleInstance::Acquire("vorna-test-unsafe-dir", nullptr);
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_FALSE(fs::exists(dir.Path() + "/vorna-test-unsafe-dir.lock"));
  std::string fallback = "/tmp/vorna-" + std::to_string(::geteuid());
  EXPECT_TRUE(fs::exists(fallback + "/vorna-test-unsafe-dir.lock"));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, RejectsNamesThatAreNotPlainNames) {
  testutil::ScratchDir dir("vb-shell-test");
  for (const char* id : {"", "../escape", "a/b"}) {
    EXPECT_FALSE(SingleInstance::Acquire(id, nullptr, dir.Path())) << id;
  }
}

}  // namespace
}  // namespace vb::shell
