// What the Linux driver can show without root: a missing iptables is named in the error, and
// the elevation check reads the process's capabilities. The rest runs in tests/netns.
#include "internal/windivert/nfqueue_linux.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/capability.h>

namespace vb::windivert {
namespace {

TEST(NfqueueDriver, MissingIptablesIsNamed) {
  NfqueueOptions o;
  o.Iptables = "/nonexistent/iptables";
  auto d = NewNfqueueDriver(o);
  auto h = d->Open("outbound and udp", LayerNetwork, 0, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(),
            "не найдена программа iptables \"/nonexistent/iptables\" (установите пакет iptables): "
            "файл не найден");
  // A bad filter is reported before anything else is looked at.
  auto f = d->Open("outbound and", LayerNetwork, 0, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(ErrnoOf(f.error()), EINVAL);
}

TEST(NfqueueDriver, ElevationFollowsCapabilities) {
  cap_t caps = cap_get_proc();
  ASSERT_NE(caps, nullptr);
  cap_flag_value_t admin = CAP_CLEAR, raw = CAP_CLEAR;
  cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &admin);
  cap_get_flag(caps, CAP_NET_RAW, CAP_EFFECTIVE, &raw);
  cap_free(caps);
  core::Error e = SystemDriver().CheckElevated();
  EXPECT_EQ(!e, admin == CAP_SET && raw == CAP_SET) << e.text();
}

}  // namespace
}  // namespace vb::windivert
