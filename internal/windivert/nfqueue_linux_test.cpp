// What the Linux driver can show without root: a missing iptables is named in the error, and
// the elevation check reads the process's capabilities. The rest runs in tests/netns.
#include "internal/windivert/nfqueue_linux.h"
#include "internal/windivert/nfqueue_marks.h"
#include "internal/windivert/nfqueue_rules.h"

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

// The listings are what `ip rule`, `iptables-save` and `nft list ruleset` print.
TEST(NfqueueMarks, MarksOfOtherSoftwareAreFoundAndAvoided) {
  using nfq::MarkUse;
  struct Case {
    const char* name;
    std::string listing;
    std::vector<MarkUse> uses;
    uint32_t chosen;
  };
  const Case cases[] = {
      {"nothing marks: the top byte",
       "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n",
       {},
       0xFF000000u},
      // A VPN client that routes its own socket by an exact mark: our bits are ones that mark
      // leaves clear, so its packets leave with the mark they came with.
      {"exact high mark",
       "32764:\tfrom all fwmark 0x6d6f6c65 lookup 1836018789\n",
       {{0x6d6f6c65u, 0xFFFFFFFFu}},
       0x92909200u},
      {"masked field and iptables marks",
       "5210:\tfrom all fwmark 0x80000/0xff0000 lookup main\n"
       "-A KUBE-MARK-MASQ -j MARK --set-xmark 0x4000/0x4000\n"
       "-A OUTPUT -m mark ! --mark 0x1/0x1 -j ACCEPT\n",
       {{0x80000u, 0xFF0000u}, {0x4000u, 0x4000u}, {0x1u, 0x1u}},
       0xFF000000u},
      {"nft",
       "meta mark & 0xff000000 == 0x01000000 accept\nmeta mark set 0x00000042 counter\n",
       {{0xFF000000u, 0xFFFFFFFFu}, {0x01000000u, 0xFFFFFFFFu}, {0x42u, 0xFFFFFFFFu}},
       0x00FF0000u},
      {"numbers elsewhere are not marks",
       "-A INPUT -p udp --dport 0x35 -j ACCEPT\n",
       {},
       0xFF000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uses = nfq::parseMarkUses(c.listing);
    EXPECT_EQ(uses, c.uses);
    uint32_t chosen = nfq::chooseMarks(uses);
    EXPECT_EQ(chosen, c.chosen) << std::hex << chosen;
    EXPECT_EQ(__builtin_popcount(chosen), nfq::kMarkBits);
    // Bits a rule wants set are never borrowed while others are free.
    for (const auto& u : uses) EXPECT_EQ(chosen & u.Value & u.Mask, 0u);
  }
  // Every bit taken: still eight bits, so the driver works; the mark's own bits come last.
  EXPECT_EQ(nfq::chooseMarks({{0xFFFFFFFFu, 0xFFFFFFFFu}}), 0xFF000000u);
  EXPECT_EQ(nfq::chooseMarks({{0xFFFFFF00u, 0xFFFFFFFFu}}), 0x000000FFu);
}

TEST(NfqueueMarks, HandlesAndChainsAgreeOnTheBits) {
  EXPECT_EQ(nfq::nthMark(nfq::kDefaultMarks, 0), 0x01000000u);  // as chains always had it
  EXPECT_EQ(nfq::nthMark(nfq::kDefaultMarks, 7), 0x80000000u);
  EXPECT_EQ(nfq::nthMark(0x92909200u, 1), 0x00001000u);
  EXPECT_EQ(nfq::nthMark(0x00000101u, 2), 0u);
  const std::string listing =
      "-N VB-DIVERT\n-A VB-DIVERT -o lo -j RETURN\n"
      "-A VB-DIVERT -p udp -m mark ! --mark 0x8000/0x8000 -m comment --comment "
      "vbdivert:1:2:0:27000:1 -j NFQUEUE --queue-num 27000 --queue-bypass\n"
      "-A VB-DIVERT -j MARK --set-xmark 0x0/0x92909200\n";
  EXPECT_EQ(nfq::parseChainMarks(listing, "VB-DIVERT"), 0x92909200u);
  EXPECT_EQ(nfq::parseChainMarks(listing, "OTHER"), 0u);
}

}  // namespace
}  // namespace vb::windivert
