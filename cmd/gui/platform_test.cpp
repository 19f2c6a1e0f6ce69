/*
 * Feeds the capability and NFQUEUE checks fixed text, so those results do not depend on the
 * machine, while the timeout cases start real child processes.
 */
#include "cmd/gui/platform.h"

#include <gtest/gtest.h>

namespace vb::gui {
namespace {

using namespace std::chrono_literals;

// Both bits must be set: 0x3000 is bits 12 and 13, while 0x1000 and 0x2000 carry one each. CapBnd
// is full in each row, so reading the wrong line would fail the last three.
TEST(Platform, CapabilitiesFromStatus) {
  struct Case {
    const char* capEff;
    bool want;
  } cases[] = {
      {"000001ffffffffff", true},  // root
      {"0000000000003000", true},  // exactly NET_ADMIN and NET_RAW
      {"0000000000001000", false}, {"0000000000002000", false}, {"0000000000000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capEff);
    EXPECT_EQ(hasNetCaps(std::string("Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t") + c.capEff +
                         "\nCapBnd:\t000001ffffffffff\n"),
              c.want);
  }
  EXPECT_FALSE(hasNetCaps(""));
}

TEST(Platform, NfqueueAvailability) {
  EXPECT_TRUE(nfqueueAvailable("REJECT\nNFQUEUE\n", "", ""));
  EXPECT_TRUE(nfqueueAvailable("", "kernel/net/netfilter/xt_NFQUEUE.ko.xz: x_tables.ko\n", ""));
  EXPECT_TRUE(nfqueueAvailable("", "", "kernel/net/netfilter/xt_NFQUEUE.ko\n"));
  EXPECT_FALSE(nfqueueAvailable("REJECT\n", "kernel/net/netfilter/xt_mark.ko\n", ""));
}

TEST(Platform, RunWithTimeout) {
  EXPECT_FALSE(runWithTimeout({"true"}, 5s));
  auto e = runWithTimeout({"false"}, 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "false: код выхода 1");
  // The child is killed and reaped at the limit, so the text gives neither exit code nor signal.
  auto slow = runWithTimeout({"sleep", "5"}, 100ms);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow.text(), "sleep: нет ответа");
  EXPECT_TRUE(runWithTimeout({"/nonexistent/program"}, 1s));
}

}  // namespace
}  // namespace vb::gui
