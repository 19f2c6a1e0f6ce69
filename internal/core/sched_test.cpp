#include "internal/core/sched.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace vb::core {
namespace {

// Only the slice may change: a thread keeps its policy and its nice value (a raised nice value
// must not come back down, which would also need a privilege we do not have).
TEST(Sched, ShortWakeupsKeepPolicyAndNice) {
  std::thread t([] {
    id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    ASSERT_EQ(setpriority(PRIO_PROCESS, tid, 5), 0);
    EXPECT_TRUE(PreferShortWakeups());
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 5);
  });
  t.join();
}

}  // namespace
}  // namespace vb::core
