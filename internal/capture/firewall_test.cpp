// Which of our firewall rules belong to a run that is gone: read from an iptables listing
// against the ports that still have a listener.
#include "internal/capture/firewall.h"

#include <gtest/gtest.h>

namespace vb::capture {
namespace {

TEST(Firewall, StaleRulesAreOursWithoutAListener) {
  const std::string listing =
      "-N VORNA-TCP\n"
      "-A VORNA-TCP -p tcp -m tcp --dport 40001 -m comment --comment \"Vorna Booster TCP\" -j "
      "ACCEPT\n"
      "-A VORNA-TCP -p tcp -m tcp --dport 40002 -m comment --comment \"Vorna Booster TCP\" -j "
      "ACCEPT\n"
      "-A VORNA-TCP -p tcp -m tcp --dport 40003 -j ACCEPT\n"  // not ours: left alone
      "-A INPUT -p tcp -m tcp --dport 40004 -m comment --comment \"Vorna Booster TCP\" -j "
      "ACCEPT\n";
  struct Case {
    const char* name;
    std::set<uint16_t> listening;
    std::vector<uint16_t> want;
  } cases[] = {
      {"nothing listens", {}, {40001, 40002}},
      {"one proxy alive", {40002}, {40001}},
      {"all alive", {40001, 40002, 40003}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staleProxyPorts(listing, c.listening), c.want);
  }
  EXPECT_TRUE(staleProxyPorts("", {}).empty());
}

}  // namespace
}  // namespace vb::capture
